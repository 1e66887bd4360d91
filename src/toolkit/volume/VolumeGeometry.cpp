/*
 * Turns slice positions and orientations into a voxel grid, and maps points between grid indices
 * and patient millimetres. volumeGeometry first refuses unusable or mismatched images, then sorts
 * the rest along the first image's normal, examines the gaps and the line through the positions,
 * and returns a regular grid or one resampled in equal steps. The constructor derives the normal
 * and the inverse from the axes and fills an identity order, which volumeGeometry overwrites with
 * indices into the caller's list.
 */
#include "toolkit/volume/VolumeGeometry.h"

#include <algorithm>
#include <limits>
#include <cmath>
#include <numeric>

namespace tavorin::toolkit {

namespace {

// "12.0", "0.63": one decimal, two where the value needs them.
QString mm(double value) {
    const double rounded = std::round(value * 100) / 100;
    // 12.004 rounds to 12 and prints as "12.0"; 0.63 is 0.3 away from a whole number of tenths and
    // keeps two decimals.
    return QString::number(rounded, 'f', std::abs(rounded * 10 - std::round(rounded * 10)) < 1e-6 ? 1 : 2);
}

[[noreturn]] void refuse(const QString &message) { throw VolumeGeometryError(message.toStdString()); }

} // namespace

VolumeGeometry::VolumeGeometry(int columns, int rows, int slices, Vec3 origin, Vec3 iAxis, Vec3 jAxis, Vec3 kAxis)
    : m_columns(columns), m_rows(rows), m_slices(slices), m_origin(origin), m_iAxis(iAxis), m_jAxis(jAxis),
      m_kAxis(kAxis) {
    const Vec3 n = cross(iAxis, jAxis);
    m_normal = scale(n, 1 / length(n));
    // The inverse of the matrix whose columns are the axes: its rows are the cross products of
    // the other two axes over the determinant.
    const double det = dot(iAxis, cross(jAxis, kAxis));
    // Each row gives 1 on its own axis and 0 on the other two, so its dot product with a
    // patient-space step is the step along that index.
    m_inverse = {scale(cross(jAxis, kAxis), 1 / det), scale(cross(kAxis, iAxis), 1 / det),
                 scale(cross(iAxis, jAxis), 1 / det)};
    // A negative count would become a huge size_t without the max.
    m_order.resize(std::size_t(std::max(slices, 0)));
    for (int k = 0; k < slices; ++k)
        m_order[std::size_t(k)] = {k, k, 0};
}

std::pair<double, double> VolumeGeometry::boundsAlong(const Vec3 &u) const {
    double low = std::numeric_limits<double>::infinity(), high = -low;
    // A dot product is linear, so its extremes over a box lie at corners. The bits of `corner`
    // pick the high or low end of i, j and k: corner 5 (binary 101) is high i, low j, high k.
    for (int corner = 0; corner < 8; ++corner) {
        const double d = dot(indexToWorld({corner & 1 ? m_columns - 0.5 : -0.5, corner & 2 ? m_rows - 0.5 : -0.5,
                                           corner & 4 ? m_slices - 0.5 : -0.5}),
                             u);
        low = std::min(low, d);
        high = std::max(high, d);
    }
    return {low, high};
}

Vec3 VolumeGeometry::indexToWorld(const Vec3 &ijk) const {
    return add(m_origin, add(add(scale(m_iAxis, ijk[0]), scale(m_jAxis, ijk[1])), scale(m_kAxis, ijk[2])));
}

Vec3 VolumeGeometry::worldToIndexDirection(const Vec3 &direction) const {
    return {dot(m_inverse[0], direction), dot(m_inverse[1], direction), dot(m_inverse[2], direction)};
}

Vec3 VolumeGeometry::worldToIndex(const Vec3 &point) const { return worldToIndexDirection(sub(point, m_origin)); }

VolumeGeometry volumeGeometry(const std::vector<SliceInfo> &slices) {
    if (slices.size() < 2)
        refuse(QStringLiteral("A volume needs at least 2 images."));
    // Past these, the arithmetic below (and a plane's through the volume) leaves the numbers.
    const auto finite = [](const auto &values) {
        return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
    };
    const auto withinReach = [](double v) { return std::abs(v) <= kMaxPatientDistance; };
    for (const SliceInfo &s : slices) {
        if (!s.position || !s.orientation || !finite(*s.position))
            refuse(QStringLiteral("Image %1 has no position or orientation.").arg(s.imageId));
        if (!finite(*s.orientation))
            refuse(QStringLiteral("Image %1 has an unusable orientation.").arg(s.imageId));
        // A NaN spacing fails the comparison in withinReach, so it is refused here too.
        if (!std::all_of(s.position->begin(), s.position->end(), withinReach) || !withinReach(s.rowSpacing) ||
            !withinReach(s.columnSpacing))
            refuse(QStringLiteral("Image %1 has a position or pixel spacing of more than 100 km.").arg(s.imageId));
    }
    const SliceInfo &first = slices.front();
    const std::optional<Vec3> normalOrNone = planeNormal(*first.orientation);
    if (!normalOrNone)
        refuse(QStringLiteral("Image %1 has an unusable orientation.").arg(first.imageId));
    const Vec3 normal = *normalOrNone;
    for (const SliceInfo &s : slices) {
        if (s.rows != first.rows || s.columns != first.columns)
            refuse(QStringLiteral("Image %1 has a different size (%2 x %3) from the others (%4 x %5).")
                       .arg(s.imageId)
                       .arg(s.columns)
                       .arg(s.rows)
                       .arg(first.columns)
                       .arg(first.rows));
        const auto sameSpacing = [](double a, double b) { return std::abs(a - b) <= 1e-4 * std::max(a, b); };
        if (!sameSpacing(s.rowSpacing, first.rowSpacing) || !sameSpacing(s.columnSpacing, first.columnSpacing))
            refuse(QStringLiteral("Image %1 has a different pixel spacing from the others.").arg(s.imageId));
        // Matching the first image's orientation lets its normal and in-plane axes stand for all
        // slices.
        for (int c = 0; c < 6; ++c)
            if (std::abs((*s.orientation)[c] - (*first.orientation)[c]) > 1e-4)
                refuse(QStringLiteral("Image %1 has a different orientation from the others.").arg(s.imageId));
        if (s.frameOfReferenceUID != first.frameOfReferenceUID)
            refuse(QStringLiteral("Image %1 has a different frame of reference from the others.").arg(s.imageId));
    }

    // Sort along the normal.
    const int n = int(slices.size());
    std::vector<int> sorted(static_cast<std::size_t>(n));
    std::iota(sorted.begin(), sorted.end(), 0);
    std::vector<double> along(static_cast<std::size_t>(n));
    for (int s = 0; s < n; ++s)
        along[std::size_t(s)] = dot(*slices[std::size_t(s)].position, normal);
    // Sorts indices, not slices, so the order can still name places in the caller's list:
    // distances 10, 0, 5 give 1, 2, 0.
    std::sort(sorted.begin(), sorted.end(), [&](int a, int b) { return along[std::size_t(a)] < along[std::size_t(b)]; });
    // This and `position` take a rank in sorted order, not an index into `slices`.
    const auto distance = [&](int k) { return along[std::size_t(sorted[std::size_t(k)])]; };
    const auto position = [&](int k) { return *slices[std::size_t(sorted[std::size_t(k)])].position; };

    // The common gap: the median of the gaps that are not (near) zero.
    std::vector<double> gaps;
    for (int k = 0; k + 1 < n; ++k)
        gaps.push_back(distance(k + 1) - distance(k));
    std::vector<double> nonZero;
    std::copy_if(gaps.begin(), gaps.end(), std::back_inserter(nonZero), [](double g) { return g > 1e-3; });
    // With an even number of gaps this picks the upper middle one: 2, 2, 5, 5 gives 5. An empty
    // list is left alone, and the common gap is then 0.
    std::nth_element(nonZero.begin(), nonZero.begin() + std::ptrdiff_t(nonZero.size() / 2), nonZero.end());
    const double common = nonZero.empty() ? 0 : nonZero[nonZero.size() / 2];
    // For a common gap of 5 mm, gaps up to 0.05 mm count as duplicates. Past this loop each gap
    // exceeds 0.001 mm, so the divisions by the span, the common gap and single gaps below never
    // meet zero.
    for (int k = 0; k + 1 < n; ++k)
        if (gaps[std::size_t(k)] <= std::max(0.01 * common, 1e-3))
            refuse(QStringLiteral("The series has duplicate slices at %1 mm.").arg(mm(distance(k))));

    // The slice line: from the first position to the last, one mm along the normal per step of
    // `line` (its in-plane part is the tilt).
    const double span = distance(n - 1) - distance(0);
    // Dividing by the distance along the normal, not by the length, gives the line a normal
    // component of 1. A shift of 10 mm in-plane over 100 mm leaves 0.1 mm of tilt per mm.
    const Vec3 line = scale(sub(position(n - 1), position(0)), 1 / span);
    const double lineTolerance = 0.1 * std::min(first.rowSpacing, first.columnSpacing);
    // The two end slices define the line, so only those between them are tested.
    for (int k = 1; k + 1 < n; ++k) {
        const Vec3 expected = add(position(0), scale(line, distance(k) - distance(0)));
        const double off = length(sub(position(k), expected));
        if (off > lineTolerance)
            refuse(QStringLiteral("The images do not lie on one line: image %1 is %2 mm off it.")
                       .arg(slices[std::size_t(sorted[std::size_t(k)])].imageId, mm(off)));
    }

    const auto near = [](double gap, double target) { return std::abs(gap - target) <= std::max(0.01 * target, 0.01); };
    const bool regular = std::all_of(gaps.begin(), gaps.end(), [&](double g) { return near(g, common); });
    if (!regular) {
        int multiples = 0;
        bool allWhole = true;
        for (double g : gaps) {
            if (near(g, common))
                continue;
            // With a common gap of 2, a gap of 4 is two whole steps, so one slice is missing; 5
            // rounds to 3 steps, is not near 6, and clears allWhole. Gaps shorter than the common
            // one clear it too.
            const double m = std::round(g / common);
            allWhole = allWhole && m >= 2 && near(g, m * common);
            ++multiples;
        }
        // Two such gaps among eight are refused, two among seven go on to resampling.
        if (allWhole && (multiples == 1 || multiples * 4 <= int(gaps.size())))
            for (int k = 0; k + 1 < n; ++k)
                if (!near(gaps[std::size_t(k)], common))
                    refuse(QStringLiteral("A slice is missing between %1 mm and %2 mm.")
                               .arg(mm(distance(k)), mm(distance(k + 1))));
    }

    const Vec3 row{(*first.orientation)[0], (*first.orientation)[1], (*first.orientation)[2]};
    const Vec3 column{(*first.orientation)[3], (*first.orientation)[4], (*first.orientation)[5]};
    // Stepping i moves from column to column, hence columnSpacing. Dividing by the length removes
    // a slight departure from unit cosines.
    const Vec3 iAxis = scale(row, first.columnSpacing / length(row));
    const Vec3 jAxis = scale(column, first.rowSpacing / length(column));
    if (regular) {
        // The step is the mean gap, which evens out small differences while both end slices stay
        // in place.
        VolumeGeometry geometry(first.columns, first.rows, n, position(0), iAxis, jAxis, scale(line, span / (n - 1)));
        for (int k = 0; k < n; ++k)
            geometry.m_order[std::size_t(k)] = {sorted[std::size_t(k)], sorted[std::size_t(k)], 0};
        return geometry;
    }

    // Unequal gaps: equal steps no larger than the smallest gap that is not near-coincident (the
    // common gap always qualifies), ends kept, and no more steps than the series' gaps justify.
    // Counted in double: a tiny gap over a long span gives more steps than an int holds.
    double smallest = common;
    for (double g : gaps)
        if (g >= kNearCoincidentGap * common)
            smallest = std::min(smallest, g);
    // Gaps 2, 2, 2, 5 span 11 mm: 11 / 2 = 5.5 rounds up to 6 steps, under the cap of 16. The 1e-6
    // keeps rounding error in a whole quotient from adding a step.
    const double steps = std::min(std::ceil(span / smallest - 1e-6), double(kMaximumStepsPerGap) * (n - 1));
    // The negated test also catches NaN, and staying below the int maximum leaves room for the +
    // 1.
    if (!(steps >= 1 && steps < double(std::numeric_limits<int>::max())))
        refuse(QStringLiteral("The series spans %1 mm, too far for one volume.").arg(mm(span)));
    const int count = int(steps) + 1;
    const double step = span / (count - 1);
    VolumeGeometry geometry(first.columns, first.rows, count, position(0), iAxis, jAxis, scale(line, step));
    geometry.m_resampled = true;
    int below = 0;
    for (int k = 0; k < count; ++k) {
        const double d = distance(0) + k * step;
        // `below` only moves forward, as d grows with k, and stops at n - 2 so that below + 1 is
        // still a slice.
        while (below + 2 < n && distance(below + 1) <= d)
            ++below;
        // In the example above, k = 4 lies at 7.33 mm between slices at 6 and 11, so the weight is
        // 0.27. The clamp absorbs rounding at the last slice, where d may land just past the end.
        const double weight = std::clamp((d - distance(below)) / (distance(below + 1) - distance(below)), 0.0, 1.0);
        geometry.m_order[std::size_t(k)] = {sorted[std::size_t(below)], sorted[std::size_t(below + 1)], weight};
    }
    return geometry;
}

} // namespace tavorin::toolkit
