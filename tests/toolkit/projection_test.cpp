// The whole-volume maximum projection against a plain loop over the voxels: every voxel centre
// into the bin under it, the largest value after the volume's map per bin, NaN where none fell.
// The directions avoid voxel centres on bin edges, where rounding may pick either side.
#include "toolkit/volume/Projection.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

using namespace tavorin::toolkit;

namespace {

Vec3 unit(const Vec3 &v) { return scale(v, 1 / length(v)); }

// A volume of 13 x 11 x 9 voxels unless told (0.8 x 1.1 x 2.5 mm, off the origin) holding a
// pattern without runs, stored as `type` with the given map.
std::shared_ptr<Volume> patterned(SampleType type, double slope, double intercept, int columns = 13, int rows = 11,
                                  int slices = 9) {
    auto volume = std::make_shared<Volume>(
        VolumeGeometry(columns, rows, slices, {-7, 3, 40}, {0.8, 0, 0}, {0, 1.1, 0}, {0, 0, -2.5}),
        VolumeStorage{type, slope, intercept});
    int n = 0;
    for (int k = 0; k < slices; ++k)
        for (int j = 0; j < rows; ++j)
            for (int i = 0; i < columns; ++i, ++n) {
                const int stored = (i * 37 + j * 101 + k * 53) % 211;
                switch (type) {
                case SampleType::Float32: reinterpret_cast<float *>(volume->voxels())[n] = float(stored) / 7 - 3; break;
                case SampleType::Int16: reinterpret_cast<qint16 *>(volume->voxels())[n] = qint16(stored - 100); break;
                case SampleType::UInt16: reinterpret_cast<quint16 *>(volume->voxels())[n] = quint16(stored); break;
                default: ADD_FAILURE() << "no such fixture type";
                }
            }
    return volume;
}

// The projection computed voxel by voxel; fails the test if a voxel centre lies on a bin edge.
std::vector<float> plainProjection(const Volume &volume, const ProjectionRequest &r) {
    std::vector<double> best(std::size_t(r.width) * std::size_t(r.height), std::numeric_limits<double>::quiet_NaN());
    const VolumeGeometry &g = volume.geometry();
    for (int k = 0; k < g.slices(); ++k)
        for (int j = 0; j < g.rows(); ++j)
            for (int i = 0; i < g.columns(); ++i) {
                const Vec3 p = sub(g.indexToWorld({double(i), double(j), double(k)}), r.corner);
                const double x = dot(p, r.right) / r.spacingX, y = dot(p, r.down) / r.spacingY;
                EXPECT_GT(std::abs(x - std::round(x)), 1e-6) << "voxel " << i << "," << j << "," << k << " on an edge";
                EXPECT_GT(std::abs(y - std::round(y)), 1e-6) << "voxel " << i << "," << j << "," << k << " on an edge";
                const double bx = std::floor(x), by = std::floor(y);
                if (bx < 0 || by < 0 || bx >= r.width || by >= r.height)
                    continue;
                double &bin = best[std::size_t(by) * std::size_t(r.width) + std::size_t(bx)];
                const double v = volume.value(i, j, k);
                if (std::isnan(bin) || v > bin)
                    bin = v;
            }
    return {best.begin(), best.end()};
}

struct Direction {
    const char *name;
    Vec3 right, down;
};

// Turns about the long axis as the MIP's wheel does (rows or columns stepping a bin a voxel, up
// or down the bins), and one tilted off it so that a row of voxels crosses rows of
// bins too.
const Direction kDirections[] = {
    {"sagittal", {0, 1, 0}, {0, 0, -1}},
    {"coronal, turned 90 degrees", {-1, 0, 0}, {0, 0, -1}},
    {"coronal from behind, turned 270 degrees", {1, 0, 0}, {0, 0, -1}},
    {"turned 210 degrees", {0.5, -std::sqrt(3.0) / 2, 0}, {0, 0, -1}},
    {"turned 30 degrees", {-0.5, std::sqrt(3.0) / 2, 0}, {0, 0, -1}},
    {"turned 200 degrees", {std::sin(200 * M_PI / 180), -std::cos(200 * M_PI / 180), 0}, {0, 0, -1}},
    {"tilted", unit({0.3, 0.9, 0.2}), unit(cross({0.3, 0.9, 0.2}, {1, -0.2, 0.4}))},
};

struct Storage {
    const char *name;
    SampleType type;
    double slope, intercept;
};

const Storage kStorages[] = {
    {"Float32", SampleType::Float32, 1, 0},
    {"Int16, intercept", SampleType::Int16, 1, -1024},
    {"UInt16, negative slope", SampleType::UInt16, -0.5, 30}, // the smallest stored value is the largest
};

void expectSame(const std::vector<float> &got, const std::vector<float> &want, const std::string &where, int width) {
    ASSERT_EQ(got.size(), want.size()) << where;
    int wrong = 0;
    for (std::size_t n = 0; n < got.size(); ++n) {
        const bool same = std::isnan(want[n]) ? std::isnan(got[n]) : got[n] == want[n];
        if (!same && ++wrong <= 3)
            ADD_FAILURE() << where << ": bin " << n % std::size_t(width) << "," << n / std::size_t(width) << " is "
                          << got[n] << ", expected " << want[n];
    }
    EXPECT_EQ(wrong, 0) << where;
}

} // namespace

TEST(VolumeProjection, EveryBinHoldsTheLargestValueOfTheVoxelsUnderItOnAnyThreadCount) {
    // The small volume, and one with rows and columns past the projection's 64 x 16 voxel tiles.
    const std::pair<int, int> shapes[] = {{13, 11}, {35, 67}};
    for (const Storage &s : kStorages)
      for (const auto &[columns, rows] : shapes) {
        const auto volume = patterned(s.type, s.slope, s.intercept, columns, rows, columns == 13 ? 9 : 1);
        for (const Direction &d : kDirections) {
            const ProjectionRequest covering = projectionCovering(*volume, d.right, d.down);
            // The covering grid, and one shifted half off the volume so that voxels fall outside.
            ProjectionRequest shifted = covering;
            shifted.corner = add(covering.corner, add(scale(d.right, (covering.width / 2 + 0.3) * covering.spacingX),
                                                      scale(d.down, -(covering.height / 3 + 0.2) * covering.spacingY)));
            // And bins coarser than any voxel step, where no axis steps exactly a bin.
            ProjectionRequest coarser = covering;
            coarser.spacingX *= 1.37;
            coarser.spacingY *= 1.29;
            for (ProjectionRequest r : {covering, shifted, coarser}) {
                const std::vector<float> want = plainProjection(*volume, r);
                for (const int threads : {1, 2, 5}) {
                    r.threads = threads;
                    std::vector<float> got(want.size(), 12345.0f);
                    maximumProjection(*volume, r, got.data());
                    expectSame(got, want,
                               std::string(s.name) + ", " + d.name + (r.corner != covering.corner ? ", shifted" : r.spacingX != covering.spacingX ? ", coarser" : "") +
                                   ", " + std::to_string(threads) + " threads",
                               r.width);
                }
            }
        }
      }
}

TEST(VolumeProjection, CoveringGridSpansTheBoundsWithBinsAsWideAsTheLongestVoxelStep) {
    const auto volume = patterned(SampleType::Float32, 1, 0);
    // Along +y the rows step 1.1 mm over 11 rows; down the slices step 2.5 mm over 9.
    const ProjectionRequest sagittal = projectionCovering(*volume, {0, 1, 0}, {0, 0, -1});
    EXPECT_DOUBLE_EQ(sagittal.spacingX, 1.1);
    EXPECT_DOUBLE_EQ(sagittal.spacingY, 2.5);
    EXPECT_EQ(sagittal.width, 11);
    EXPECT_EQ(sagittal.height, 9);
    // Every bin of an axis-aligned view is hit: no stripes of NaN between voxels.
    std::vector<float> out(std::size_t(sagittal.width) * std::size_t(sagittal.height));
    maximumProjection(*volume, sagittal, out.data());
    for (const float v : out)
        EXPECT_FALSE(std::isnan(v));
    // Turned 30 degrees the widest step along right is the rows' 1.1 x cos 30, and the grid
    // reaches the far corners of the bounds.
    const Vec3 right{-0.5, std::sqrt(3.0) / 2, 0};
    const ProjectionRequest turned = projectionCovering(*volume, right, {0, 0, -1});
    EXPECT_NEAR(turned.spacingX, 1.1 * std::sqrt(3.0) / 2, 1e-12);
    EXPECT_EQ(turned.width, int(std::ceil((13 * 0.8 * 0.5 + 11 * 1.1 * std::sqrt(3.0) / 2) / turned.spacingX)));
}

TEST(VolumeProjection, AnEmptyGridWritesNothing) {
    const auto volume = patterned(SampleType::Int16, 1, 0);
    ProjectionRequest r = projectionCovering(*volume, {1, 0, 0}, {0, 1, 0});
    float guard = 7;
    for (const auto &[w, h] : {std::pair{0, 5}, std::pair{5, 0}, std::pair{-3, 4}}) {
        r.width = w;
        r.height = h;
        maximumProjection(*volume, r, &guard);
        EXPECT_EQ(guard, 7);
    }
}
