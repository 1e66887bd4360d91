#include "toolkit/annotations/ReferenceLine.h"

#include "toolkit/geometry/Vec3.h"

#include <cmath>

namespace tavorin::toolkit {

namespace {

// An image's plane: origin at the centre of the first pixel, unit row and column directions.
struct Plane {
    Vec3 origin, row, column, normal;
    double columnSpacing, rowSpacing;
    int columns, rows;
};

std::optional<Plane> planeOf(const Image &image) {
    if (!image.imagePositionPatient || !image.imageOrientationPatient || image.columns <= 0 || image.rows <= 0)
        return std::nullopt;
    const auto &o = *image.imageOrientationPatient;
    const std::optional<Vec3> normal = planeNormal(o);
    if (!normal)
        return std::nullopt;
    const Vec3 row{o[0], o[1], o[2]}, column{o[3], o[4], o[5]};
    return Plane{*image.imagePositionPatient, scale(row, 1 / length(row)), scale(column, 1 / length(column)), *normal,
                 image.columnPixelSpacing, image.rowPixelSpacing, image.columns, image.rows};
}

// A patient point in the plane's image coordinates (x along columns, y along rows).
std::pair<double, double> imagePoint(const Plane &p, const Vec3 &x) {
    const Vec3 d = sub(x, p.origin);
    return {dot(d, p.row) / p.columnSpacing + 0.5, dot(d, p.column) / p.rowSpacing + 0.5};
}

// Narrows [t0, t1] to where origin + t * direction lies inside the plane's image rectangle.
bool clipTo(const Plane &p, const Vec3 &origin, const Vec3 &direction, double &t0, double &t1) {
    const auto [x0, y0] = imagePoint(p, origin);
    const auto [x1, y1] = imagePoint(p, add(origin, direction));
    const double dx = x1 - x0, dy = y1 - y0;
    // Liang-Barsky against 0 <= x <= columns, 0 <= y <= rows.
    const double q[4][2] = {{-dx, x0}, {dx, p.columns - x0}, {-dy, y0}, {dy, p.rows - y0}};
    for (const auto &[pk, qk] : q) {
        if (std::abs(pk) < 1e-12) {
            if (qk < 0)
                return false;
            continue;
        }
        const double t = qk / pk;
        if (pk < 0)
            t0 = std::max(t0, t);
        else
            t1 = std::min(t1, t);
    }
    return t0 < t1;
}

} // namespace

std::optional<QLineF> referenceLine(const Image &source, const Image &target) {
    if (source.frameOfReferenceUID.isEmpty() || source.frameOfReferenceUID != target.frameOfReferenceUID)
        return std::nullopt;
    const std::optional<Plane> s = planeOf(source), t = planeOf(target);
    if (!s || !t)
        return std::nullopt;
    const Vec3 direction = cross(s->normal, t->normal);
    const double sine = length(direction);
    if (sine < 1e-6)
        return std::nullopt; // parallel planes never cross
    // A point on both planes: the one nearest the target's origin.
    // Solve for x = a * ns + b * nt with ns.x = ds, nt.x = dt (the standard two-plane form).
    const double ds = dot(s->normal, s->origin), dt = dot(t->normal, t->origin);
    const double c = dot(s->normal, t->normal), det = 1 - c * c;
    const double a = (ds - dt * c) / det, b = (dt - ds * c) / det;
    const Vec3 origin = add(scale(s->normal, a), scale(t->normal, b));
    const Vec3 unit = scale(direction, 1 / sine);
    double t0 = -1e9, t1 = 1e9;
    if (!clipTo(*t, origin, unit, t0, t1) || !clipTo(*s, origin, unit, t0, t1))
        return std::nullopt;
    const auto [x0, y0] = imagePoint(*t, add(origin, scale(unit, t0)));
    const auto [x1, y1] = imagePoint(*t, add(origin, scale(unit, t1)));
    return QLineF(x0, y0, x1, y1);
}

} // namespace tavorin::toolkit
