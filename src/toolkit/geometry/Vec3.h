#pragma once

#include <array>
#include <cmath>
#include <optional>

namespace tavorin::toolkit {

// A point or direction in patient millimetres.
using Vec3 = std::array<double, 3>;

inline Vec3 sub(const Vec3 &a, const Vec3 &b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
inline Vec3 add(const Vec3 &a, const Vec3 &b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
inline Vec3 scale(const Vec3 &a, double s) { return {a[0] * s, a[1] * s, a[2] * s}; }
inline double dot(const Vec3 &a, const Vec3 &b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
inline Vec3 cross(const Vec3 &a, const Vec3 &b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
inline double length(const Vec3 &a) { return std::sqrt(dot(a, a)); }
// `v` turned by `angle` radians about the unit `axis` (right-handed; Rodrigues' formula).
inline Vec3 rotated(const Vec3 &v, const Vec3 &axis, double angle) {
    const double c = std::cos(angle), s = std::sin(angle);
    return add(add(scale(v, c), scale(cross(axis, v), s)), scale(axis, dot(axis, v) * (1 - c)));
}

// The unit normal of an Image Orientation (Patient) (row direction, then column direction): none
// when either direction or their cross product is degenerate.
inline std::optional<Vec3> planeNormal(const std::array<double, 6> &orientation) {
    const Vec3 row{orientation[0], orientation[1], orientation[2]}, column{orientation[3], orientation[4], orientation[5]};
    if (length(row) < 1e-6 || length(column) < 1e-6)
        return std::nullopt;
    const Vec3 n = cross(scale(row, 1 / length(row)), scale(column, 1 / length(column)));
    if (length(n) < 1e-6)
        return std::nullopt;
    return scale(n, 1 / length(n));
}

} // namespace tavorin::toolkit
