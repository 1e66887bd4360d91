// Volumes from image geometry: which series make one (and why not), how voxels are stored, and
// planes resampled through them. The planes are checked against a linear function of patient
// position, which trilinear interpolation reproduces exactly at every point inside the volume.
#include "toolkit/volume/Reslice.h"
#include "toolkit/volume/RowWorkers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <thread>
#include <vector>

using namespace tavorin::toolkit;

namespace {

using Orientation = std::array<double, 6>;

// Six numbers: the direction along a row (towards the next column), then the direction down a
// column. Their cross product is the slice normal, here (0, 0, 1); for kSagittal it is (-1, 0, 0)
// and for kCoronal (0, 1, 0).
constexpr Orientation kAxial{1, 0, 0, 0, 1, 0};
constexpr Orientation kSagittal{0, 1, 0, 0, 0, -1};
constexpr Orientation kCoronal{1, 0, 0, 0, 0, -1};
constexpr Orientation kOblique{0.8, 0.6, 0, 0, 0, -1}; // normal (-0.6, 0.8, 0)

// Takes columns before rows, while SliceInfo is filled with rows first. The defaults give a 12 x
// 10 image with pixels 0.5 mm apart along a row and rows 1 mm apart, so a mix-up of the two axes
// changes the result.
SliceInfo slice(QString id, Vec3 position, Orientation orientation = kAxial, int columns = 12, int rows = 10,
                double rowSpacing = 1, double columnSpacing = 0.5) {
    return {std::move(id), position, orientation, rows, columns, rowSpacing, columnSpacing, QStringLiteral("1.2.3")};
}

// Slices of an axial series at these z.
std::vector<SliceInfo> axialAt(std::initializer_list<double> zs) {
    std::vector<SliceInfo> slices;
    // The ids s0, s1, ... follow the order of the list, not of z; the expected error messages
    // below name images by them.
    for (double z : zs)
        slices.push_back(slice(QStringLiteral("s%1").arg(slices.size()), {0, 0, z}));
    return slices;
}

// The function every source pixel holds: integer at the pixel centres of the integer-pixel series
// below (half-millimetre grid), within Int16 over a few centimetres.
double linear(const Vec3 &p) { return 100 + 4 * p[0] - 2 * p[1] + 6 * p[2]; }

// A volume loaded as the viewer loads one: geometry, storage rule, then each slice from its
// source(s). Integer sources hold linear + 1024 with intercept -1024; float sources the function.
std::unique_ptr<Volume> linearVolume(const std::vector<SliceInfo> &slices, bool floatPixels) {
    // The buffers stay here until every slice is stored: a volume slice may need two sources, and
    // the geometry decides which only once it has seen all the positions.
    std::vector<PixelBuffer> pixels;
    std::vector<SourceSamples> samples;
    const double intercept = floatPixels ? 0 : -1024;
    for (const SliceInfo &s : slices) {
        PixelBuffer buffer(floatPixels ? SampleType::Float32 : SampleType::Int16, s.rows, s.columns, 1);
        // The row direction goes with the column index and columnSpacing, the column direction
        // with the row index and rowSpacing. Swapping the spacings would put the function's values
        // at the wrong positions.
        const Vec3 row{(*s.orientation)[0], (*s.orientation)[1], (*s.orientation)[2]};
        const Vec3 column{(*s.orientation)[3], (*s.orientation)[4], (*s.orientation)[5]};
        for (int j = 0; j < s.rows; ++j)
            for (int i = 0; i < s.columns; ++i) {
                // Example: in an axial slice at z 4, column 2 and row 3 lie at (1, 3, 4), where
                // the function is 100 + 4 - 6 + 24 = 122; an integer source stores 1146 for it.
                const Vec3 p = add(*s.position, add(scale(row, i * s.columnSpacing), scale(column, j * s.rowSpacing)));
                const double stored = linear(p) - intercept;
                // Integer samples are rounded, not cut off, so that a sum a hair below a whole
                // number does not lose a whole step.
                if (floatPixels)
                    buffer.as<float>()[j * s.columns + i] = float(stored);
                else
                    buffer.as<qint16>()[j * s.columns + i] = qint16(std::lround(stored));
            }
        samples.push_back({buffer.type(), 16, 1, intercept, floatPixels});
        pixels.push_back(std::move(buffer));
    }
    // The geometry gets the slices in the caller's order and sorts them itself; its order() then
    // refers back to indices in this same list, which is why pixels has to keep that order too.
    auto volume = std::make_unique<Volume>(volumeGeometry(slices), volumeStorage(samples));
    for (int k = 0; k < volume->slices(); ++k) {
        // A volume slice comes from one source when both indices agree, otherwise from a mix of
        // two, where weight is the share of the second: 0 is all first, 1 all second.
        const SliceSource &src = volume->geometry().order()[std::size_t(k)];
        const PixelBuffer &a = pixels[std::size_t(src.first)], &b = pixels[std::size_t(src.second)];
        if (src.first == src.second)
            volume->setSlice(k, a.view(), 1, intercept);
        else
            volume->blendSlice(k, a.view(), 1, intercept, b.view(), 1, intercept, src.weight);
    }
    return volume;
}

// The vector must not have length zero, as it is divided by its length.
Vec3 unit(const Vec3 &v) { return scale(v, 1 / length(v)); }

// The patient position that reslice has to sample for pixel (x, y). The centre of the request is
// the middle of the pixel grid: with 41 columns it is the centre of pixel 20, with an even number
// it falls between two pixels.
Vec3 pixelPosition(const ResliceRequest &r, int x, int y) {
    return add(r.centre, add(scale(r.rowDirection, (x - (r.width - 1) / 2.0) * r.pixelSpacingX),
                             scale(r.columnDirection, (y - (r.height - 1) / 2.0) * r.pixelSpacingY)));
}

// How far a patient point lies outside the volume, in voxels (0 or less: inside).
double outside(const VolumeGeometry &g, const Vec3 &p) {
    // The volume ends at the centres of its outermost voxels, not at their outer edges. With 12
    // columns, index 11.25 gives 11.25 - 11 = 0.25 outside, while index 5 gives at most -5 and so
    // counts as inside along that axis.
    const Vec3 ijk = g.worldToIndex(p);
    const double size[3] = {double(g.columns()), double(g.rows()), double(g.slices())};
    double worst = -1e9;
    for (int a = 0; a < 3; ++a)
        worst = std::max({worst, -ijk[std::size_t(a)], ijk[std::size_t(a)] - (size[a] - 1)});
    return worst;
}

} // namespace

// Builds each series in shuffled order, cuts it along four planes at two places each, and compares
// every pixel with the function at that pixel's own position. An error in sorting, shear, spacing
// or direction therefore shows up as a wrong value, without stored reference images.
TEST(VolumeTest, planes_reproduce_a_linear_function_of_patient_position) {
    std::vector<Vec3> tilted, obliqueFrames;
    for (int k = 0; k < 8; ++k) {
        tilted.push_back({0, 0.5 * k, 2.0 * k}); // gantry tilt: each slice 0.5 mm further along y
        // These frames are stacked exactly along the normal of kOblique, 1.5 mm apart, so this
        // series is rotated but not sheared.
        obliqueFrames.push_back(scale(Vec3{-0.6, 0.8, 0}, 1.5 * k));
    }
    // The unequal gaps run from z 0 to 14 in steps of 2 mm, which gives 14 / 2 + 1 = 8 slices from
    // 5 images. Blending two slices by distance keeps a linear function linear, so the same check
    // holds for the resampled volume.
    const struct {
        const char *name;
        Orientation orientation;
        std::vector<Vec3> positions;
        bool floatPixels;
        int slices; // of the volume made
    } series[] = {
        {"axial", kAxial, {{0, 0, 0}, {0, 0, 2}, {0, 0, 4}, {0, 0, 6}, {0, 0, 8}, {0, 0, 10}}, false, 6},
        {"sagittal-acquired", kSagittal, {{0, 0, 0}, {2, 0, 0}, {4, 0, 0}, {6, 0, 0}, {8, 0, 0}}, false, 5},
        {"coronal-acquired", kCoronal, {{0, 3, 9}, {0, 5, 9}, {0, 7, 9}, {0, 9, 9}, {0, 11, 9}}, false, 5},
        {"gantry tilt (sheared)", kAxial, tilted, false, 8},
        {"unequal gaps (resampled)", kAxial, {{0, 0, 0}, {0, 0, 2}, {0, 0, 4}, {0, 0, 9}, {0, 0, 14}}, false, 8},
        {"oblique multi-frame float pixels", kOblique, obliqueFrames, true, 8},
    };
    const Vec3 obliqueRow = unit({2, 1, 1});
    // A cross product with obliqueRow is perpendicular to it whatever the other vector is, as long
    // as the two are not parallel. It is normalised again because the two factors are not
    // perpendicular, which leaves the product shorter than 1.
    const std::pair<const char *, PlaneDirections> planes[] = {
        {"axial", kAxialPlane},
        {"coronal", kCoronalPlane},
        {"sagittal", kSagittalPlane},
        {"oblique", {obliqueRow, unit(cross(unit({1, -1, 3}), obliqueRow))}},
    };
    // A fixed seed, so that a failing order comes up again on the next run.
    std::mt19937 random(7);
    for (const auto &s : series) {
        SCOPED_TRACE(s.name);
        std::vector<SliceInfo> slices;
        for (const Vec3 &p : s.positions)
            slices.push_back(slice(QStringLiteral("frame%1").arg(slices.size()), p, s.orientation));
        // Shuffled after the ids are given, so the names still tell the true sequence while the
        // list no longer does.
        std::shuffle(slices.begin(), slices.end(), random);
        const std::unique_ptr<Volume> volume = linearVolume(slices, s.floatPixels);
        const VolumeGeometry &g = volume->geometry();
        ASSERT_EQ(g.slices(), s.slices);
        const Vec3 centre = g.indexToWorld({(g.columns() - 1) / 2.0, (g.rows() - 1) / 2.0, (g.slices() - 1) / 2.0});
        for (const auto &[name, plane] : planes) {
            SCOPED_TRACE(name);
            // Declared outside the loop over the two centres because the thread count is switched
            // from its previous value: one centre runs with 3 threads and the other with 1.
            ResliceRequest r;
            // Through the middle, and through the middle of the last slice (axial planes lie in it).
            for (const Vec3 &through : {centre, g.indexToWorld({(g.columns() - 1) / 2.0, (g.rows() - 1) / 2.0, g.slices() - 1.0})}) {
                r.centre = through;
                r.rowDirection = plane.row;
                r.columnDirection = plane.column;
                // The spacings differ from each other, as do width and height, so exchanging x and
                // y cannot go unnoticed.
                r.pixelSpacingX = 0.7;
                r.pixelSpacingY = 0.45;
                r.width = 41;
                r.height = 53;
                // Far below anything the function reaches in these small volumes, so a background
                // pixel cannot pass for a sampled one.
                r.background = -5000;
                r.threads = r.threads == 3 ? 1 : 3;
                std::vector<float> out(std::size_t(r.width * r.height));
                reslice(*volume, r, out.data());
                int inside = 0;
                for (int y = 0; y < r.height; ++y)
                    for (int x = 0; x < r.width; ++x) {
                        const Vec3 p = pixelPosition(r, x, y);
                        const double off = outside(g, p);
                        const float value = out[std::size_t(y * r.width + x)];
                        // Points on the border count as inside, and the plane through the last
                        // slice lies on it, so reslice has to accept points that rounding puts up
                        // to 1e-7 voxel beyond. Between 1e-7 and 1e-5 rounding may decide either
                        // way and nothing is checked.
                        if (off <= 1e-7) {
                            ++inside;
                            ASSERT_NEAR(value, linear(p), 0.01) << "at " << x << ", " << y;
                        } else if (off > 1e-5) {
                            ASSERT_EQ(value, r.background) << "at " << x << ", " << y;
                        }
                    }
                // Without this, a plane that missed the volume would pass on background pixels
                // alone.
                EXPECT_GT(inside, 15);
            }
        }
    }
}

TEST(VolumeTest, refuses_images_that_make_no_volume) {
    // Starts from a regular series of five slices 4 mm apart and applies one change to a copy, so
    // that the refusal can only come from that change.
    const auto with = [](auto change) {
        std::vector<SliceInfo> slices = axialAt({0, 4, 8, 12, 16});
        change(slices);
        return slices;
    };
    // The messages are compared word for word, including which image or gap is named. Positions
    // are in mm: 2e8 is 200 km and over the limit. With two slices missing in a row the list is
    // out of order; sorted, the usual gap is 4 mm and the one from 4 to 16 is 12 mm. Where two
    // places have gaps, the lower one is reported.
    const struct {
        const char *name;
        std::vector<SliceInfo> slices;
        const char *message;
    } cases[] = {
        {"one image", axialAt({0}), "A volume needs at least 2 images."},
        {"no position", with([](auto &s) { s[2].position.reset(); }), "Image s2 has no position or orientation."},
        {"no orientation", with([](auto &s) { s[1].orientation.reset(); }), "Image s1 has no position or orientation."},
        {"a position of no number", with([](auto &s) { (*s[3].position)[2] = std::numeric_limits<double>::infinity(); }),
         "Image s3 has no position or orientation."},
        {"an orientation of no number", with([](auto &s) { (*s[0].orientation)[4] = std::nan(""); }),
         "Image s0 has an unusable orientation."},
        // Two slices need no line: the in-plane offset went into the slice axis as infinity, and a
        // plane through that volume read outside its voxels.
        {"two slices, one far beside the other", with([](auto &s) { s.resize(2), (*s[1].position)[1] = -1e308; }),
         "Image s1 has a position or pixel spacing of more than 100 km."},
        {"a position past the limit", axialAt({0, 4, 2e8}), "Image s2 has a position or pixel spacing of more than 100 km."},
        {"a pixel spacing past the limit", with([](auto &s) { s[0].rowSpacing = 1e308; }),
         "Image s0 has a position or pixel spacing of more than 100 km."},
        {"other size", with([](auto &s) { s[3].rows = 11; }),
         "Image s3 has a different size (12 x 11) from the others (12 x 10)."},
        {"other spacing", with([](auto &s) { s[4].columnSpacing = 0.51; }),
         "Image s4 has a different pixel spacing from the others."},
        {"other orientation", with([](auto &s) { (*s[1].orientation)[1] = 1e-3; }),
         "Image s1 has a different orientation from the others."},
        {"other frame of reference", with([](auto &s) { s[2].frameOfReferenceUID = "9.9"; }),
         "Image s2 has a different frame of reference from the others."},
        {"duplicate", axialAt({0, 4, 8, 8.02, 12}), "The series has duplicate slices at 8.0 mm."},
        {"off the line", with([](auto &s) { (*s[2].position)[0] = 0.5; }),
         "The images do not lie on one line: image s2 is 0.5 mm off it."},
        {"a missing slice", axialAt({0, 4, 8, 16, 20, 24}), "A slice is missing between 8.0 mm and 16.0 mm."},
        {"two missing in a row", axialAt({24, 0, 16, 4, 28, 20, 32}), "A slice is missing between 4.0 mm and 16.0 mm."},
        {"missing in two places", axialAt({0, 4, 12, 16, 20, 24, 32, 36, 40}),
         "A slice is missing between 4.0 mm and 12.0 mm."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        try {
            // Only the exception matters, so the result is dropped. If none comes, the failure is
            // recorded and the loop goes on to the next case.
            volumeGeometry(c.slices);
            ADD_FAILURE() << "accepted";
        } catch (const VolumeGeometryError &e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST(VolumeTest, equal_gaps_make_a_regular_volume_and_other_mixes_are_resampled) {
    // The number of slices is the span divided by the step, plus one: 14 / 2 + 1 = 8 and 16 / 2 +
    // 1 = 9. For 0, 2, 7 the division gives 3.5, which is taken up to 4 steps of 7 / 4 = 1.75 mm.
    // In the second case 1.008 is only 0.008 mm off the regular grid, so the five slices are used
    // as they are.
    const struct {
        const char *name;
        std::vector<SliceInfo> slices;
        int slices_;
        bool resampled;
        double spacing;
    } cases[] = {
        {"equal", axialAt({6, 0, 3, 9}), 4, false, 3},
        {"within 0.01 mm", axialAt({0, 0.5, 1.008, 1.5, 2.0}), 5, false, 0.5},
        {"2 mm then 5 mm", axialAt({0, 2, 4, 9, 14}), 8, true, 2},
        // The 4 mm gaps are whole multiples of 2, but too many to be missing slices.
        {"2 mm then 4 mm", axialAt({0, 2, 4, 6, 8, 12, 16}), 9, true, 2},
        // 7 mm does not divide into 2 mm steps: the steps shrink so that both ends stay.
        {"span not a multiple", axialAt({0, 2, 7}), 5, true, 1.75},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const VolumeGeometry g = volumeGeometry(c.slices);
        EXPECT_EQ(g.slices(), c.slices_);
        EXPECT_EQ(g.isResampled(), c.resampled);
        EXPECT_NEAR(g.sliceSpacing(), c.spacing, 0.003);
        // The first slice of the volume must come from the lowest z. For the list 6, 0, 3, 9 that
        // is index 1.
        double lowest = 1e9;
        for (const SliceInfo &s : c.slices)
            lowest = std::min(lowest, (*s.position)[2]);
        EXPECT_EQ((*c.slices[std::size_t(g.order().front().first)].position)[2], lowest); // whatever the list order
    }
    // Each resampled slice names the sources around it and how far it lies between them.
    const VolumeGeometry g = volumeGeometry(axialAt({0, 2, 4, 9, 14}));
    // Slice 3 of the 2 mm grid lies at z 6, between the images at 4 (index 2) and 9 (index 3): (6
    // - 4) / (9 - 4) = 0.4 of the way.
    EXPECT_EQ(g.order()[3].first, 2);
    EXPECT_EQ(g.order()[3].second, 3);
    EXPECT_NEAR(g.order()[3].weight, 0.4, 1e-12);
}

// The step between slices must not follow a tiny gap blindly, or the count, and the memory with
// it, grows without bound. Two limits show here: a near-coincident pair does not set the step, and
// the grid has no more than four steps per gap.
TEST(VolumeTest, resampling_makes_no_more_slices_than_the_series_justifies) {
    // 100 slices 5 mm apart and one more 0.06 mm from its neighbour.
    std::vector<SliceInfo> nearPair;
    for (int k = 0; k < 100; ++k)
        nearPair.push_back(slice(QStringLiteral("s%1").arg(k), {0, 0, 5.0 * k}, kAxial, 256, 256));
    // Lies between the slices at 250 and 255 and so makes gaps of 0.06 and 4.94 mm. The span of
    // 495 mm needs 101 steps to stay at or below 4.94 mm: 102 slices, 495 / 101 = 4.901 mm apart.
    nearPair.push_back(slice(QStringLiteral("near"), {0, 0, 250.06}, kAxial, 256, 256));
    // The other three cases have six images and so five gaps: 5 x 4 = 20 steps, 21 slices, with
    // the spacing a twentieth of the span. The last one spans 1e8 mm, exactly the 100 km limit,
    // which is still accepted.
    const struct {
        const char *name;
        std::vector<SliceInfo> slices;
        int slices_; // steps of the smallest gap would make the number in the comment
        double spacing;
    } cases[] = {
        // 8,251: the step is that of the neighbouring 4.94 mm gap, not of the 0.06 mm one.
        {"one near-coincident slice", nearPair, 102, 4.9},
        // 9.9 million; four steps per gap at most.
        {"six images, one tiny gap, two huge", axialAt({0, 0.0101, 0.5101, 1.5101, 50001.5101, 100001.5101}), 21,
         5000.07551},
        // 990 million (16 GB of slice sources alone), and past what an int counts.
        {"tiny gap, far span", axialAt({0, 0.0101, 0.5101, 1.5101, 5e6, 1e7}), 21, 5e5},
        {"past an int", axialAt({0, 0.0101, 0.5101, 1.5101, 5e7, 1e8}), 21, 5e6},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const VolumeGeometry g = volumeGeometry(c.slices);
        EXPECT_TRUE(g.isResampled());
        EXPECT_EQ(g.slices(), c.slices_);
        // The tolerance is relative because the spacings run from about 5 mm to 5e6 mm.
        EXPECT_NEAR(g.sliceSpacing(), c.spacing, 1e-3 * c.spacing);
        // Stops the test on a mismatch, since front() and back() below need an order that is not
        // empty.
        ASSERT_EQ(g.order().size(), std::size_t(c.slices_));
        // The ends stay.
        EXPECT_EQ(g.order().front().weight, 0);
        // The last slice is a blend that has arrived at its second source; its weight is computed,
        // so it may miss 1 by rounding.
        EXPECT_NEAR(g.order().back().weight, 1, 1e-9);
    }
    // Near-coincident slices still blend where the grid meets them: a linear function stays linear.
    std::vector<SliceInfo> small;
    for (int k = 0; k < 8; ++k)
        small.push_back(slice(QStringLiteral("s%1").arg(k), {0, 0, 5.0 * k}));
    // Gaps of 0.06 and 4.94 mm again. The span of 35 mm takes 8 steps of 4.375 mm, hence 9 slices,
    // most of them between two sources.
    small.push_back(slice(QStringLiteral("near"), {0, 0, 20.06}));
    // Float pixels, because the blended values are no longer whole: slice 1 lies at z 4.375, where
    // voxel (3, 2) is at (1.5, 2) and the function is 100 + 6 - 4 + 26.25 = 128.25.
    const std::unique_ptr<Volume> volume = linearVolume(small, true);
    ASSERT_EQ(volume->slices(), 9);
    for (int k = 0; k < volume->slices(); ++k)
        EXPECT_NEAR(volume->value(3, 2, k), linear(volume->geometry().indexToWorld({3, 2, double(k)})), 0.01) << k;

    // A position that is no number makes no volume (and no count from it).
    std::vector<SliceInfo> notANumber = axialAt({0, 2, 5});
    (*notANumber[1].position)[2] = std::nan("");
    // Ordered comparisons with NaN are false, so a check that only asks whether a value exceeds
    // the limit would let it through.
    EXPECT_THROW(volumeGeometry(notANumber), VolumeGeometryError);
}

TEST(VolumeTest, storage_keeps_shared_16_bit_values_and_otherwise_rescales) {
    using S = SourceSamples;
    // 12 bits unsigned with intercept -1024: values from -1024 to 3071.
    const S ct{SampleType::UInt16, 12, 1, -1024};
    // Samples are kept as they are only if all sources hold 16-bit integers with one common type,
    // slope and intercept. Otherwise the rescaled values are stored: as Int16 if they are whole
    // and fit, as in -1024 to 3095 for the differing intercepts, else as Float32. 16 unsigned bits
    // with intercept 0 reach 65535, past the 32767 of Int16, and slopes of 0.5 and 0.25 give
    // fractions.
    const struct {
        const char *name;
        std::vector<S> sources;
        VolumeStorage expected;
    } cases[] = {
        {"one map over 16-bit values", {ct, ct}, {SampleType::UInt16, 1, -1024}},
        {"one fractional map over Int16", {{SampleType::Int16, 16, 0.5, 3}, {SampleType::Int16, 16, 0.5, 3}},
         {SampleType::Int16, 0.5, 3}},
        {"intercepts differ, range fits", {ct, {SampleType::UInt16, 12, 1, -1000}}, {SampleType::Int16, 1, 0}},
        {"8-bit values", {{SampleType::UInt8, 8, 2, 0}, {SampleType::UInt8, 8, 2, 0}}, {SampleType::Int16, 1, 0}},
        {"signed and unsigned", {{SampleType::Int16, 12, 1, 0}, {SampleType::UInt16, 12, 1, 0}}, {SampleType::Int16, 1, 0}},
        {"range beyond Int16", {{SampleType::UInt16, 16, 1, -1024}, {SampleType::UInt16, 16, 1, 0}},
         {SampleType::Float32, 1, 0}},
        {"fractional slopes differ", {{SampleType::UInt16, 12, 0.5, 0}, {SampleType::UInt16, 12, 0.25, 0}},
         {SampleType::Float32, 1, 0}},
        {"float pixels (SUV)", {{SampleType::Float32, 32, 1, 0, true}, {SampleType::Float32, 32, 1, 0, true}},
         {SampleType::Float32, 1, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const VolumeStorage s = volumeStorage(c.sources);
        EXPECT_EQ(s.type, c.expected.type);
        EXPECT_EQ(s.slope, c.expected.slope);
        EXPECT_EQ(s.intercept, c.expected.intercept);
    }
}

TEST(VolumeTest, slices_are_stored_converted_and_counted) {
    // The geometry takes columns before rows, 3 by 2 here, while PixelBuffer below takes rows
    // first. A volume value is the stored number times 1 plus -1024.
    Volume volume(VolumeGeometry(3, 2, 3, {0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}), {SampleType::Int16, 1, -1024});
    EXPECT_EQ(volume.byteCount(), 3 * 2 * 3 * 2);
    EXPECT_EQ(volume.loadedSlices(), 0);
    EXPECT_EQ(volume.value(2, 1, 2), -1024); // not loaded: stored 0

    PixelBuffer same(SampleType::Int16, 2, 3, 1);
    for (int n = 0; n < 6; ++n)
        same.as<qint16>()[n] = qint16(1000 + n);
    volume.setSlice(1, same.view(), 1, -1024);
    // The source has the type, slope and intercept of the volume, so its samples must arrive
    // unchanged: 6 samples of 2 bytes are 12 bytes.
    EXPECT_EQ(std::memcmp(volume.sliceView(1).data, same.data(), 12), 0); // bit-identical, shareable
    PixelBuffer bytes(SampleType::UInt8, 2, 3, 1);
    for (int n = 0; n < 6; ++n)
        bytes.data()[n] = std::uint8_t(10 * n);
    volume.setSlice(0, bytes.view(), 0.25, 7);
    // Pixel 2 holds 20, which means 0.25 x 20 + 7 = 12. The volume stores 12 + 1024 = 1036 for it
    // and gives back exactly 12.
    EXPECT_EQ(volume.value(2, 0, 0), 0.25 * 20 + 7);
    EXPECT_EQ(volume.value(2, 1, 0), 20); // 0.25 x 50 + 7 = 19.5 rounds to the nearest stored step
    volume.setSlice(1, same.view(), 1, -1024); // again: counted once
    EXPECT_EQ(volume.loadedSlices(), 2);
    EXPECT_TRUE(volume.isSliceLoaded(1));
    EXPECT_FALSE(volume.isSliceLoaded(2));
    EXPECT_FALSE(volume.isComplete());

    // 3 rows where the volume has 2. The slice must be refused as a whole and stay marked as not
    // loaded.
    PixelBuffer wrong(SampleType::Int16, 3, 3, 1);
    EXPECT_THROW(volume.setSlice(2, wrong.view(), 1, 0), std::invalid_argument);
    EXPECT_FALSE(volume.isSliceLoaded(2));
}

TEST(VolumeTest, slabs_combine_samples_across_their_thickness) {
    // 3 x 3 x 5 voxels of 1 mm, each slice one value.
    const float perSlice[] = {5, 1, 9, 3, 7};
    Volume volume(VolumeGeometry(3, 3, 5, {0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}), {SampleType::Float32, 1, 0});
    for (int k = 0; k < 5; ++k) {
        PixelBuffer b(SampleType::Float32, 3, 3, 1);
        std::fill(b.as<float>(), b.as<float>() + 9, perSlice[k]);
        volume.setSlice(k, b.view(), 1, 0);
    }
    // The slab reaches half its thickness to each side of z. At z 2, 2 mm cover the slices 1, 9
    // and 3, whose average is 13 / 3. A sample outside the volume is left out of the average's
    // divisor as well: at z 0 the result is (5 + 1) / 2 = 3, not 6 / 3 = 2.
    const struct {
        const char *name;
        double z, thickness;
        SlabMode mode;
        float expected;
    } cases[] = {
        {"composite", 2, 4, SlabMode::Composite, 9},
        {"maximum over 3 slices", 2, 2, SlabMode::Maximum, 9},
        {"minimum over 3 slices", 2, 2, SlabMode::Minimum, 1},
        {"average over 3 slices", 2, 2, SlabMode::Average, 13 / 3.0f},
        {"average over all", 2, 4, SlabMode::Average, 5},
        // 1 mm: samples at z 1.5 and 2.5, interpolated to 5 and 6.
        {"maximum between slices", 2, 1, SlabMode::Maximum, 6},
        {"average between slices", 2, 1, SlabMode::Average, 5.5f},
        // Samples at z -1 (outside, left out), 0 and 1.
        {"minimum at the edge", 0, 2, SlabMode::Minimum, 1},
        {"average at the edge", 0, 2, SlabMode::Average, 3},
        {"wholly outside", 8, 2, SlabMode::Maximum, -1000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ResliceRequest r;
        // The middle of the 3 x 3 voxels. Each slice holds a single value, so all nine pixels must
        // come out equal.
        r.centre = {1, 1, c.z};
        r.width = r.height = 3;
        r.background = -1000;
        r.slabThickness = c.thickness;
        r.slabMode = c.mode;
        float out[9];
        reslice(volume, r, out);
        for (float v : out)
            EXPECT_NEAR(v, c.expected, 1e-5);
    }
}

TEST(VolumeTest, row_workers_run_every_row_once_for_calls_from_several_threads_and_from_inside_a_call) {
    // Callers at once, each with its own row count, chunk and thread count; some calls nested.
    std::atomic<int> faults{0};
    // Counts how often each row is handed out; anything but exactly once is a fault. Counters and
    // faults are atomic because several threads raise them at once. They are locals, so run() must
    // not return before its last callback has finished.
    const auto check = [&](int count, int chunk, int threads, bool nest) {
        std::vector<std::atomic<int>> hits(static_cast<std::size_t>(count));
        RowWorkers::shared().run(count, chunk, threads, [&](int first, int last) {
            // Each range is half-open, from first up to but not including last, and must not be
            // empty.
            if (first < 0 || last > count || first >= last)
                ++faults;
            for (int row = first; row < last; ++row)
                ++hits[std::size_t(row)];
            // A call from inside a callback must finish even when all the workers are busy with
            // outer calls; if it waited for a free one, the test would hang here.
            if (nest) {
                std::vector<std::atomic<int>> inner(5);
                RowWorkers::shared().run(5, 1, 4, [&](int a, int b) {
                    for (int row = a; row < b; ++row)
                        ++inner[std::size_t(row)];
                });
                faults += int(std::count_if(inner.begin(), inner.end(), [](const auto &h) { return h != 1; }));
            }
        });
        faults += int(std::count_if(hits.begin(), hits.end(), [](const auto &h) { return h != 1; }));
    };
    std::vector<std::thread> callers;
    // Four callers make 200 calls each with 1 to 300 rows, chunks of 1 to 9 and 1 to 5 threads;
    // every tenth call nests. For c 1 and n 11 that is 1 + 418 % 300 = 119 rows in chunks of 3 on
    // 3 threads, nested. c is captured by value because the loop goes on changing it.
    for (int c = 0; c < 4; ++c)
        callers.emplace_back([&, c] {
            for (int n = 0; n < 200; ++n)
                check(1 + (n * 37 + c * 11) % 300, 1 + n % 9, 1 + (n + c) % 5, n % 10 == c);
        });
    for (std::thread &t : callers)
        t.join();
    EXPECT_EQ(faults, 0);
    // Any callback here would be a fault, since with no rows its range could only be empty or out
    // of bounds.
    check(0, 4, 4, false); // no rows: nothing to call
    EXPECT_EQ(faults, 0);
}

TEST(VolumeTest, planes_shared_among_threads_match_planes_made_on_one) {
    // Large enough that every call splits its rows; several callers at once share the workers.
    Volume volume(VolumeGeometry(64, 48, 40, {0, 0, 0}, {0.8, 0, 0}, {0, 0.8, 0}, {0, 0, 1.5}), {SampleType::Int16, 1, -1024});
    // The voxels are written directly, so the pointer type has to match the Int16 storage chosen
    // above.
    auto *voxels = reinterpret_cast<qint16 *>(volume.voxels());
    // The remainder runs from 0 to 3000, so values lie between -1024 and 1976, above the
    // background of -3000. Neighbours along a row differ by 1917 or 1084, so a sample taken from
    // the wrong voxel changes the result clearly.
    for (qsizetype p = 0; p < volume.sliceSampleCount() * volume.slices(); ++p)
        voxels[p] = qint16((p * 7919) % 3001);
    const Vec3 row = unit({1, 0.3, 0.2});
    const std::pair<const char *, PlaneDirections> planes[] = {
        {"axial", kAxialPlane}, {"coronal", kCoronalPlane}, {"sagittal", kSagittalPlane},
        {"oblique", {row, unit(cross(unit({0.1, -0.2, 1}), row))}}};
    for (const auto &[name, plane] : planes) {
        SCOPED_TRACE(name);
        ResliceRequest r;
        // 19.2 lies between two slices, so even the axial plane has to interpolate. Its 150 rows
        // of 0.3 mm span 44.7 mm against the volume's 37.6 mm in y, so it also has background
        // pixels.
        r.centre = volume.geometry().indexToWorld({31.5, 23.5, 19.2});
        r.rowDirection = plane.row;
        r.columnDirection = plane.column;
        r.pixelSpacingX = r.pixelSpacingY = 0.3;
        r.width = 160;
        r.height = 150;
        r.background = -3000;
        r.threads = 1;
        std::vector<float> single(std::size_t(r.width * r.height));
        reslice(volume, r, single.data());
        // Changed before the callers start: they all read the one request by reference while they
        // run.
        r.threads = 0;
        std::vector<std::vector<float>> shared(3, std::vector<float>(single.size()));
        // Each caller writes to a buffer of its own; only the volume, the request and the workers
        // are shared.
        std::vector<std::thread> callers;
        for (auto &out : shared)
            callers.emplace_back([&, o = out.data()] {
                for (int n = 0; n < 20; ++n)
                    reslice(volume, r, o);
            });
        for (std::thread &t : callers)
            t.join();
        // Compared exactly, without a tolerance: a pixel must not depend on how the rows were
        // split. Positions summed up from the start of a chunk, for example, could differ in the
        // last bits.
        for (const auto &out : shared)
            EXPECT_EQ(out, single);
    }
}
