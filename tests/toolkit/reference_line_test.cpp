// Where one image's plane cuts another: the segment in the target's image coordinates, limited
// to both images; none for parallel planes, other frames of reference or missing geometry.
#include "toolkit/annotations/ReferenceLine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>

using namespace tavorin::toolkit;

namespace {

using Position = std::array<double, 3>;
using Orientation = std::array<double, 6>;

constexpr Orientation kAxial{1, 0, 0, 0, 1, 0};
constexpr Orientation kCoronal{1, 0, 0, 0, 0, -1};
const double kHalf = std::sqrt(0.5);
// Rows along y; columns down a 45 degree slope in x and z: the plane x + z = constant.
const Orientation kOblique{0, 1, 0, kHalf, 0, -kHalf};

Image plane(Position position, Orientation orientation, int columns, int rows, double columnSpacing = 1,
            double rowSpacing = 1, QString frame = QStringLiteral("1.2.9.0")) {
    Image image;
    image.frameOfReferenceUID = std::move(frame);
    image.imagePositionPatient = position;
    image.imageOrientationPatient = orientation;
    image.columns = columns;
    image.rows = rows;
    image.columnPixelSpacing = columnSpacing;
    image.rowPixelSpacing = rowSpacing;
    image.hasPixelSpacing = true;
    return image;
}

TEST(ReferenceLineTest, gives_the_cut_within_both_images_in_target_coordinates) {
    // The target: a coronal plane y = 0, 100 x 100 pixels of 1 mm, its first pixel centre at
    // x = -50, z = 50 (so image x = patient x + 50.5 and image y = 50.5 - patient z).
    const Image coronal = plane({-50, 0, 50}, kCoronal, 100, 100);
    // The same plane with 0.5 mm columns and 2 mm rows: image x = 2 x + 100.5, y = (50 - z) / 2 + 0.5.
    const Image coronalNonSquare = plane({-50, 0, 50}, kCoronal, 200, 50, 0.5, 2);
    const struct {
        const char *name;
        Image source;
        const Image &target;
        QLineF expected;
    } cases[] = {
        {"an axial plane across the whole target", plane({-50, -50, 10}, kAxial, 100, 100), coronal, {0, 40.5, 100, 40.5}},
        {"a smaller axial plane ends the line", plane({-10, -20, 10}, kAxial, 40, 40), coronal, {40, 40.5, 80, 40.5}},
        {"non-square target pixels", plane({-50, -50, 10}, kAxial, 100, 100), coronalNonSquare, {0, 20.5, 199.5, 20.5}},
        // x + z = 0, through the source's rows from -0.5 to 29.5 mm along its columns.
        {"an oblique plane ending within the target", plane({0, -20, 0}, kOblique, 40, 30), coronal,
         {50.5 - 0.5 * kHalf, 50.5 - 0.5 * kHalf, 50.5 + 29.5 * kHalf, 50.5 + 29.5 * kHalf}},
        // The same plane starting far outside the target: the target ends it there, the source at the other end.
        {"an oblique plane clipped by each image at one end", plane({-80 * kHalf, -20, 80 * kHalf}, kOblique, 40, 100),
         coronal, {0, 0, 50.5 + 19.5 * kHalf, 50.5 + 19.5 * kHalf}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<QLineF> line = referenceLine(c.source, c.target);
        ASSERT_TRUE(line);
        // Either direction will do.
        const auto near = [](QPointF a, QPointF b) { return (a - b).manhattanLength() < 1e-6; };
        const bool same = near(line->p1(), c.expected.p1()) && near(line->p2(), c.expected.p2());
        const bool reversed = near(line->p1(), c.expected.p2()) && near(line->p2(), c.expected.p1());
        EXPECT_TRUE(same || reversed) << "got " << line->x1() << ", " << line->y1() << " - " << line->x2() << ", "
                                      << line->y2();
    }
}

TEST(ReferenceLineTest, gives_none_where_the_planes_cannot_meet_on_both_images) {
    const Image axial = plane({-50, -50, 0}, kAxial, 100, 100);
    Image unplaced = plane({-50, 0, 50}, kCoronal, 100, 100);
    unplaced.imagePositionPatient.reset();
    const struct {
        const char *name;
        Image source;
    } cases[] = {
        {"a parallel plane", plane({-50, -50, 10}, kAxial, 100, 100)},
        {"the same plane", plane({-50, -50, 0}, kAxial, 100, 100)},
        {"another frame of reference", plane({-50, 0, 50}, kCoronal, 100, 100, 1, 1, QStringLiteral("1.2.9.1"))},
        {"no frame of reference", plane({-50, 0, 50}, kCoronal, 100, 100, 1, 1, QString())},
        {"no position", std::move(unplaced)},
        // A coronal plane at y = 80 cuts the axial plane's infinite extent only beyond its edge.
        {"a crossing outside the images", plane({-50, 80, 50}, kCoronal, 100, 100)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(referenceLine(c.source, axial));
    }
    // Two images without a frame of reference do not match either.
    EXPECT_FALSE(referenceLine(plane({-50, 0, 50}, kCoronal, 100, 100, 1, 1, QString()),
                               plane({-50, -50, 0}, kAxial, 100, 100, 1, 1, QString())));
}

} // namespace
