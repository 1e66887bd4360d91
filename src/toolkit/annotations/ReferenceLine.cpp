#include "toolkit/annotations/ReferenceLine.h"

#include <cmath>

namespace tavorin::toolkit {

namespace {

using Vec = std::array<double, 3>;

Vec sub(const Vec &a, const Vec &b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
Vec add(const Vec &a, const Vec &b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
Vec scale(const Vec &a, double s) { return {a[0] * s, a[1] * s, a[2] * s}; }
double dot(const Vec &a, const Vec &b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
Vec cross(const Vec &a, const Vec &b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
double length(const Vec &a) { return std::sqrt(dot(a, a)); }

// An image's plane: origin at the centre of the first pixel, unit row and column directions.
struct Plane {
    Vec origin, row, column, normal;
    double columnSpacing, rowSpacing;
    int columns, rows;
};

std::optional<Plane> planeOf(const Image &image) {
    if (!image.imagePositionPatient || !image.imageOrientationPatient || image.columns <= 0 || image.rows <= 0)
        return std::nullopt;
    const auto &o = *image.imageOrientationPatient;
    Plane p{*image.imagePositionPatient, {o[0], o[1], o[2]}, {o[3], o[4], o[5]}, {}, image.columnPixelSpacing,
            image.rowPixelSpacing, image.columns, image.rows};
    const double lr = length(p.row), lc = length(p.column);
    if (lr < 1e-6 || lc < 1e-6)
        return std::nullopt;
    p.row = scale(p.row, 1 / lr);
    p.column = scale(p.column, 1 / lc);
    p.normal = cross(p.row, p.column);
    if (length(p.normal) < 1e-6)
        return std::nullopt;
    p.normal = scale(p.normal, 1 / length(p.normal));
    return p;
}

// A patient point in the plane's image coordinates (x along columns, y along rows).
std::pair<double, double> imagePoint(const Plane &p, const Vec &x) {
    const Vec d = sub(x, p.origin);
    return {dot(d, p.row) / p.columnSpacing + 0.5, dot(d, p.column) / p.rowSpacing + 0.5};
}

// Narrows [t0, t1] to where origin + t * direction lies inside the plane's image rectangle.
bool clipTo(const Plane &p, const Vec &origin, const Vec &direction, double &t0, double &t1) {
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
    const Vec direction = cross(s->normal, t->normal);
    const double sine = length(direction);
    if (sine < 1e-6)
        return std::nullopt; // parallel planes never cross
    // A point on both planes: the one nearest the target's origin.
    // Solve for x = a * ns + b * nt with ns.x = ds, nt.x = dt (the standard two-plane form).
    const double ds = dot(s->normal, s->origin), dt = dot(t->normal, t->origin);
    const double c = dot(s->normal, t->normal), det = 1 - c * c;
    const double a = (ds - dt * c) / det, b = (dt - ds * c) / det;
    const Vec origin = add(scale(s->normal, a), scale(t->normal, b));
    const Vec unit = scale(direction, 1 / sine);
    double t0 = -1e9, t1 = 1e9;
    if (!clipTo(*t, origin, unit, t0, t1) || !clipTo(*s, origin, unit, t0, t1))
        return std::nullopt;
    const auto [x0, y0] = imagePoint(*t, add(origin, scale(unit, t0)));
    const auto [x1, y1] = imagePoint(*t, add(origin, scale(unit, t1)));
    return QLineF(x0, y0, x1, y1);
}

} // namespace tavorin::toolkit
