#pragma once

#include "toolkit/geometry/Vec3.h"

#include <QString>

#include <array>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace tavorin::toolkit {

// What the geometry needs of one image (or one frame of a multi-frame image, with its own
// position). List order and instance numbers mean nothing: the positions decide the order.
struct SliceInfo {
    QString imageId;
    std::optional<Vec3> position;                  // Image Position (Patient): first pixel's centre
    std::optional<std::array<double, 6>> orientation; // row direction, then column direction
    int rows = 0;
    int columns = 0;
    double rowSpacing = 1;    // mm between rows (Pixel Spacing's first value)
    double columnSpacing = 1; // mm between columns
    QString frameOfReferenceUID;
};

// Images that do not make one volume. The message is a sentence for the user, one of:
//   "A volume needs at least 2 images."
//   "Image <id> has no position or orientation." (also for a position that is no finite number)
//   "Image <id> has an unusable orientation."
//   "Image <id> has a position or pixel spacing of more than 100 km." (kMaxPatientDistance)
//   "Image <id> has a different size (<c> x <r>) from the others (<c> x <r>)."
//   "Image <id> has a different pixel spacing from the others."
//   "Image <id> has a different orientation from the others."
//   "Image <id> has a different frame of reference from the others."
//   "The series has duplicate slices at <d> mm."
//   "The images do not lie on one line: image <id> is <d> mm off it."
//   "A slice is missing between <d> mm and <d> mm."
//   "The series spans <d> mm, too far for one volume."
// Positions in messages are distances along the slice normal.
class VolumeGeometryError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Where slice k of the volume comes from: value = (1 - weight) x first + weight x second, in
// sorted source indices. For a regular volume second == first and weight is 0.
struct SliceSource {
    int first = 0;
    int second = 0;
    double weight = 0;
};

// The voxel grid of a volume and its place in patient space. Voxel (i, j, k) is column i, row j,
// slice k; its centre lies at origin + i iAxis + j jAxis + k kAxis (patient mm). A value type; any
// thread.
class VolumeGeometry {
public:
    VolumeGeometry() = default;
    // A grid with the given axes; kAxis may lean off the normal (a gantry tilt). The axes must be
    // linearly independent. `order` is the identity.
    VolumeGeometry(int columns, int rows, int slices, Vec3 origin, Vec3 iAxis, Vec3 jAxis, Vec3 kAxis);

    int columns() const { return m_columns; }
    int rows() const { return m_rows; }
    int slices() const { return m_slices; }
    const Vec3 &origin() const { return m_origin; }
    const Vec3 &iAxis() const { return m_iAxis; }
    const Vec3 &jAxis() const { return m_jAxis; }
    const Vec3 &kAxis() const { return m_kAxis; }
    // The unit normal of the slices (row direction x column direction), and the distance between
    // slices along it (positive: slices go along the normal).
    const Vec3 &normal() const { return m_normal; }
    double sliceSpacing() const { return dot(m_kAxis, m_normal); }
    // Slice k's source images, indices into the list given to volumeGeometry().
    const std::vector<SliceSource> &order() const { return m_order; }
    // True when the slices were resampled from unequal gaps (order() then blends two sources).
    bool isResampled() const { return m_resampled; }

    Vec3 indexToWorld(const Vec3 &ijk) const;
    // The centre of the voxels' box (the middle of the index ranges).
    Vec3 centre() const { return indexToWorld({(m_columns - 1) / 2.0, (m_rows - 1) / 2.0, (m_slices - 1) / 2.0}); }
    // The smallest and largest of dot(p, u) over the box of the voxels' edges (index -0.5 to
    // n - 0.5 on each axis).
    std::pair<double, double> boundsAlong(const Vec3 &u) const;
    Vec3 worldToIndex(const Vec3 &point) const;
    // The index-space step for a patient-space step (worldToIndex without the origin).
    Vec3 worldToIndexDirection(const Vec3 &direction) const;

private:
    friend VolumeGeometry volumeGeometry(const std::vector<SliceInfo> &);

    int m_columns = 0;
    int m_rows = 0;
    int m_slices = 0;
    Vec3 m_origin{};
    Vec3 m_iAxis{1, 0, 0};
    Vec3 m_jAxis{0, 1, 0};
    Vec3 m_kAxis{0, 0, 1};
    Vec3 m_normal{0, 0, 1};
    std::array<Vec3, 3> m_inverse{Vec3{1, 0, 0}, Vec3{0, 1, 0}, Vec3{0, 0, 1}}; // rows of the inverse axes
    std::vector<SliceSource> m_order;
    bool m_resampled = false;
};

// The volume the images make, or VolumeGeometryError. Slices are sorted along the normal,
// ascending. Tolerances: direction cosines 1e-4; pixel spacing 1e-4 relative; a position off the
// slice line by 0.1 of the smaller pixel spacing; a gap equal to the common (median) gap within 1 %
// or 0.01 mm, whichever is larger; a duplicate within 1 % of the common gap.
//
// Gaps: all equal gives a regular volume. When the other gaps are whole multiples (2 or more) of
// the common gap and at most a quarter of all gaps (or a single one), slices are missing: refused,
// so that no hole is painted over. Any other mix (2 mm slices, then 5 mm) is resampled along the
// slice line: the first and last slices stay, and the span between them is cut into equal steps
// no larger than the smallest gap, each output slice blending the two sources around it linearly.
// Gaps below kNearCoincidentGap of the common gap (two slices all but at one place) do not set the
// step, and the steps are at most kMaximumStepsPerGap per gap of the series, so a volume never
// holds more than that many times the series' own slices.
VolumeGeometry volumeGeometry(const std::vector<SliceInfo> &slices);

// Millimetres: a position or pixel spacing farther is no patient's, and the geometry's arithmetic
// (and that of a plane through the volume) would leave the numbers or their precision.
inline constexpr double kMaxPatientDistance = 1e8;

// The bounds of resampling (above).
inline constexpr double kNearCoincidentGap = 0.1; // of the common gap
inline constexpr int kMaximumStepsPerGap = 4;

} // namespace tavorin::toolkit
