/*
 * Turns camera, direction and window values into the text and numbers a viewport displays.
 * orientationString finds the letters of one direction; both marker functions call it for the row
 * and column directions and invert the result for the opposite edges. Nothing here keeps state.
 * Rounding goes up at a half for negative values too, so -2.5 becomes -2.
 */
#include "imaging/ViewportReadouts.h"

#include <algorithm>
#include <cmath>

namespace tavorin {

QString orientationString(std::array<double, 3> v) {
    const QString letters[3] = {v[0] < 0 ? "R" : "L", v[1] < 0 ? "A" : "P", v[2] < 0 ? "F" : "H"};
    std::array<double, 3> a{std::abs(v[0]), std::abs(v[1]), std::abs(v[2])};
    QString out;
    // A round takes the strict maximum or, when the top values tie, the tied pair in axis order.
    // Used components are zeroed, which puts them below the 0.0001 threshold. {0.5, 0.5, 0.7}
    // gives H in the first round and LP in the second, so "HLP".
    for (int round = 0; round < 3; ++round) {
        int largest = -1;
        for (int i = 0; i < 3; ++i) {
            const int j = (i + 1) % 3, k = (i + 2) % 3;
            if (a[size_t(i)] > 0.0001 && a[size_t(i)] > a[size_t(j)] && a[size_t(i)] > a[size_t(k)])
                largest = i;
        }
        if (largest >= 0) {
            out += letters[largest];
            a[size_t(largest)] = 0;
            continue;
        }
        bool found = false;
        for (int i = 0; i < 3 && !found; ++i) {
            for (int j = i + 1; j < 3 && !found; ++j) {
                if (a[size_t(i)] > 0.0001 && a[size_t(j)] > 0.0001 && a[size_t(i)] == a[size_t(j)]) {
                    out += letters[i] + letters[j];
                    a[size_t(i)] = a[size_t(j)] = 0;
                    found = true;
                }
            }
        }
        if (!found)
            break;
    }
    return out;
}

QString invertOrientationString(const QString &text) {
    QString out = text;
    for (QChar &c : out) {
        switch (c.unicode()) {
        case 'R': c = 'L'; break;
        case 'L': c = 'R'; break;
        case 'A': c = 'P'; break;
        case 'P': c = 'A'; break;
        case 'H': c = 'F'; break;
        case 'F': c = 'H'; break;
        default: break;
        }
    }
    return out;
}

OrientationMarkers stackOrientationMarkers(const std::array<double, 3> &rowCosines,
                                           const std::array<double, 3> &columnCosines, const toolkit::Camera &camera) {
    const auto inv = invertOrientationString;
    const QString r = orientationString(rowCosines), c = orientationString(columnCosines);
    OrientationMarkers m{inv(c), inv(r), r, c};
    if (camera.flipVertical) {
        m.top = inv(m.top);
        m.bottom = inv(m.bottom);
    }
    if (camera.flipHorizontal) {
        m.left = inv(m.left);
        m.right = inv(m.right);
    }
    const double rotation = camera.rotation;
    // The comparisons are exact, so an angle such as 45 falls through to the unrotated markers. At
    // 90 the picture turns clockwise: with A on top, R left, L right and P below, the result is R
    // on top, P left, A right and L below.
    if (rotation == 90 || rotation == -270)
        return {m.left, inv(m.top), inv(m.bottom), m.right};
    if (rotation == -90 || rotation == 270)
        return {inv(m.left), m.top, m.bottom, m.left};
    if (rotation == 180 || rotation == -180)
        return {inv(m.top), inv(m.left), inv(m.right), inv(m.bottom)};
    return m;
}

OrientationMarkers volumeOrientationMarkers(const std::array<double, 3> &up, const std::array<double, 3> &n) {
    const std::array<double, 3> row{up[1] * n[2] - up[2] * n[1], up[2] * n[0] - up[0] * n[2], up[0] * n[1] - up[1] * n[0]};
    const QString r = orientationString(row), c = orientationString({-up[0], -up[1], -up[2]});
    return {invertOrientationString(c), invertOrientationString(r), r, c};
}

int zoomPercent(double zoom) { return int(std::floor(zoom * 100 + 0.5)); }

namespace {

qint64 roundedWhole(double v) {
    // 2^63 is the first double past qint64; the largest double below it converts exactly.
    constexpr double limit = 9223372036854774784.0;
    // The clamp precedes the cast because converting a double outside qint64's range is undefined.
    // NaN would pass through the clamp, so callers must rule it out first.
    return qint64(std::clamp(std::floor(v + 0.5), -limit, limit));
}

} // namespace

std::optional<WindowLevelInfo> windowLevelOf(double lower, double upper) {
    // Both bounds belong to the window, hence the + 1: -160 to 239 gives width 400 and centre 40.
    const double width = std::abs(upper - lower) + 1;
    const double center = (lower + upper + 1) / 2;
    // The results are tested, so finite bounds whose difference or sum overflows yield none as
    // well.
    if (!std::isfinite(width) || !std::isfinite(center))
        return std::nullopt;
    return WindowLevelInfo{roundedWhole(width), roundedWhole(center)};
}

} // namespace tavorin
