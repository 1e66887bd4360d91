// Statistics over pixel centres inside a shape, in modality units; lengths and areas from the
// pixel spacing (or in pixels without one).
#include "toolkit/annotations/RoiStatistics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

using namespace tavorin::toolkit;

namespace {

// A 4 x 4 image whose stored value is column + 10 x row.
std::shared_ptr<Image> grid(QString modality = QStringLiteral("OT"), double intercept = 0) {
    auto image = std::make_shared<Image>();
    image->rows = image->columns = 4;
    image->modality = std::move(modality);
    image->intercept = intercept;
    image->pixels = PixelBuffer(SampleType::UInt16, 4, 4, 1);
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            image->pixels.as<quint16>()[r * 4 + c] = quint16(c + 10 * r);
    return image;
}

TEST(RoiStatisticsTest, counts_the_pixels_whose_centres_lie_inside_each_shape) {
    const auto image = grid();
    const struct {
        const char *shape;
        PixelStatistics stats;
        qint64 count;
        double mean, min, max;
    } cases[] = {
        // Pixels (1,1), (2,1), (1,2), (2,2).
        {"rectangle", rectangleStatistics(*image, QRectF(1, 1, 2, 2)), 4, 16.5, 11, 22},
        // The whole grid but its four corners, whose centres lie outside the circle.
        {"ellipse", ellipseStatistics(*image, QRectF(0, 0, 4, 4)), 12, 16.5, 1, 32},
        // Column + row <= 3.
        {"triangle", polygonStatistics(*image, QPolygonF({{0, 0}, {4.2, 0}, {0, 4.2}})), 10, 11, 0, 30},
        // Clipped to the image: only pixel (0,0).
        {"rectangle over the edge", rectangleStatistics(*image, QRectF(-2, -2, 3, 3)), 1, 0, 0, 0},
        {"empty", ellipseStatistics(*image, QRectF(1, 1, 0, 2)), 0, 0, 0, 0},
        // Beyond int's range: the whole grid.
        {"rectangle far beyond the image", rectangleStatistics(*image, QRectF(QPointF(-1e20, -1e20), QPointF(1e20, 1e20))),
         16, 16.5, 0, 33},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.shape);
        EXPECT_EQ(c.stats.count, c.count);
        EXPECT_DOUBLE_EQ(c.stats.mean, c.mean);
        EXPECT_DOUBLE_EQ(c.stats.min, c.min);
        EXPECT_DOUBLE_EQ(c.stats.max, c.max);
    }
}

TEST(RoiStatisticsTest, spread_is_the_population_standard_deviation) {
    const auto image = grid();
    // {11, 12, 21, 22}: mean 16.5, squared deviations 30.25, 20.25, 20.25, 30.25.
    EXPECT_DOUBLE_EQ(rectangleStatistics(*image, QRectF(1, 1, 2, 2)).stdDev, std::sqrt(101.0 / 4));
    // {0, 1, 2, 3, 10, 11, 12, 20, 21, 30}: mean 11, squared deviations sum to 910.
    EXPECT_DOUBLE_EQ(polygonStatistics(*image, QPolygonF({{0, 0}, {4.2, 0}, {0, 4.2}})).stdDev, std::sqrt(910.0 / 10));
}

TEST(RoiStatisticsTest, values_are_in_modality_units) {
    const auto ct = grid(QStringLiteral("CT"), -1024);
    EXPECT_EQ(modalityUnit(*ct), QStringLiteral("HU"));
    EXPECT_DOUBLE_EQ(rectangleStatistics(*ct, QRectF(1, 1, 2, 2)).mean, 16.5 - 1024);

    const auto pt = grid(QStringLiteral("PT"));
    EXPECT_EQ(modalityUnit(*pt), QStringLiteral("raw")); // not scaled to SUV
    pt->scaling = ScalingModule{};
    EXPECT_EQ(modalityUnit(*pt), QStringLiteral("SUV"));

    Image colour;
    colour.rows = colour.columns = 1;
    colour.modality = QStringLiteral("US");
    colour.pixels = PixelBuffer(SampleType::UInt8, 1, 1, 3);
    const quint8 rgb[] = {200, 100, 50};
    std::copy(std::begin(rgb), std::end(rgb), colour.pixels.as<quint8>());
    EXPECT_DOUBLE_EQ(modalityValue(colour, 0, 0), 0.299 * 200 + 0.587 * 100 + 0.114 * 50);

    // A palette image holds indices; the measurement reads the colour they stand for.
    Image indexed;
    indexed.rows = indexed.columns = 1;
    indexed.modality = QStringLiteral("US");
    indexed.pixels = PixelBuffer(SampleType::UInt8, 1, 1, 1);
    indexed.pixels.as<quint8>()[0] = 12;
    auto palette = std::make_shared<PixelModule>();
    const auto table = [](std::vector<quint16> data) { return PaletteLut{int(data.size()), 10, 8, std::move(data)}; };
    palette->red = table({0, 0, 200, 0});
    palette->green = table({0, 0, 100, 0});
    palette->blue = table({0, 0, 50, 0});
    indexed.palette = palette;
    EXPECT_DOUBLE_EQ(modalityValue(indexed, 0, 0), 0.299 * 200 + 0.587 * 100 + 0.114 * 50);
}

TEST(RoiStatisticsTest, lengths_and_areas_follow_the_spacing_or_count_pixels) {
    auto image = grid();
    EXPECT_EQ(lengthUnit(*image), QStringLiteral("px"));
    EXPECT_EQ(areaUnit(*image), QStringLiteral("px\u00B2"));
    EXPECT_DOUBLE_EQ(segmentLength(*image, {0, 0}, {3, 4}), 5);
    EXPECT_DOUBLE_EQ(rectangleArea(*image, QRectF(1, 1, 2, 3)), 6);

    // Non-square pixels: 0.5 mm between columns, 2 mm between rows.
    image->hasPixelSpacing = true;
    image->columnPixelSpacing = 0.5;
    image->rowPixelSpacing = 2;
    EXPECT_EQ(lengthUnit(*image), QStringLiteral("mm"));
    EXPECT_EQ(areaUnit(*image), QStringLiteral("mm\u00B2"));
    EXPECT_DOUBLE_EQ(segmentLength(*image, {0, 0}, {3, 4}), std::hypot(1.5, 8));
    EXPECT_DOUBLE_EQ(ellipseArea(*image, QRectF(0, 0, 4, 4)), std::numbers::pi * 1 * 4);
    EXPECT_DOUBLE_EQ(rectangleArea(*image, QRectF(1, 1, 2, 3)), 6);
    EXPECT_NEAR(polygonArea(*image, QPolygonF({{0, 0}, {4, 0}, {0, 4}})), 8, 1e-9);
}

TEST(RoiStatisticsTest, a_self_crossing_outline_counts_both_loops) {
    const auto image = grid();
    // A figure eight of two triangles of area 4 each; the signed sum would be 0.
    const QPolygonF eight({{0, 0}, {4, 4}, {4, 0}, {0, 4}});
    EXPECT_NEAR(polygonArea(*image, eight), 8, 1e-9);
    EXPECT_GT(polygonStatistics(*image, eight).count, 0);
}

TEST(RoiStatisticsTest, a_loop_wound_against_the_outline_is_a_hole) {
    const auto image = grid();
    // The 4 x 4 square, in at y = 2, round the middle 2 x 2 the other way, and out again.
    const QPolygonF ring({{0, 0}, {4, 0}, {4, 4}, {0, 4}, {0, 2}, {1, 2}, {1, 3}, {3, 3}, {3, 1}, {1, 1}, {1, 2}, {0, 2}});
    EXPECT_EQ(polygonStatistics(*image, ring).count, 12);
    EXPECT_NEAR(polygonArea(*image, ring), 12, 1e-9);
}

// The outline's pixels are found a row at a time; they must be exactly those whose centres
// QPolygonF::containsPoint puts inside by the non-zero rule, centres on edges and vertices too.
TEST(RoiStatisticsTest, an_outline_takes_the_pixels_qt_s_winding_rule_puts_inside_even_on_its_edges) {
    auto image = std::make_shared<Image>();
    image->rows = image->columns = 12;
    image->pixels = PixelBuffer(SampleType::UInt16, 12, 12, 1);
    for (int i = 0; i < 144; ++i)
        image->pixels.as<quint16>()[i] = quint16(i);
    QPolygonF jagged; // on a half-pixel grid: many centres on its edges and vertices
    for (int i = 0; i < 40; ++i)
        jagged << QPointF(6 + (i % 3 + 2) * std::cos(i * 0.157) * 1.5, 6 + (i % 2 + 3) * std::sin(i * 0.157) * 1.5);
    for (QPointF &p : jagged)
        p = QPointF(std::round(p.x() * 2) / 2, std::round(p.y() * 2) / 2);
    const struct {
        const char *shape;
        QPolygonF outline;
    } cases[] = {
        {"square through pixel centres", QPolygonF({{1.5, 1.5}, {6.5, 1.5}, {6.5, 6.5}, {1.5, 6.5}})},
        {"the same, given closed and wound the other way", QPolygonF({{1.5, 1.5}, {1.5, 6.5}, {6.5, 6.5}, {6.5, 1.5}, {1.5, 1.5}})},
        {"triangle with a horizontal edge on a row of centres", QPolygonF({{0.5, 4.5}, {10.5, 4.5}, {5.5, 10.5}})},
        {"figure eight", QPolygonF({{0, 0}, {11, 11}, {11, 0}, {0, 11}})},
        {"ring", QPolygonF({{0, 0}, {12, 0}, {12, 12}, {0, 12}, {0, 6}, {3, 6}, {3, 9.5}, {9.5, 9.5}, {9.5, 2.5}, {3, 2.5}, {3, 6}, {0, 6}})},
        {"jagged, on the half-pixel grid", jagged},
        {"over the image's edge", QPolygonF({{-3, 5.5}, {7.5, -4}, {15, 8.5}, {6.5, 20}})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.shape);
        qint64 count = 0, sum = 0;
        for (int r = 0; r < 12; ++r)
            for (int col = 0; col < 12; ++col)
                if (c.outline.containsPoint({col + 0.5, r + 0.5}, Qt::WindingFill)) {
                    ++count;
                    sum += r * 12 + col;
                }
        const PixelStatistics s = polygonStatistics(*image, c.outline);
        EXPECT_EQ(s.count, count);
        EXPECT_DOUBLE_EQ(s.mean * s.count, double(sum));
    }
}

} // namespace
