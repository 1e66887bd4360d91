#include "toolkit/annotations/RoiStatistics.h"

#include "toolkit/dicom/FrameDecoder.h"

#include <QLineF>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>
#include <vector>

namespace tavorin::toolkit {

namespace {

template <typename T>
double sampleAt(const PixelView &view, qsizetype index) {
    return double(view.as<T>()[index]);
}

double luminance(double red, double green, double blue) { return 0.299 * red + 0.587 * green + 0.114 * blue; }

} // namespace

double modalityValue(const Image &image, int column, int row) {
    const PixelView view = image.pixels.view();
    const qsizetype at = (qsizetype(row) * view.columns + column) * view.samplesPerPixel;
    return visitSampleType(view.type, [&](auto sample) {
        using T = decltype(sample);
        if (view.samplesPerPixel == 3)
            return luminance(sampleAt<T>(view, at), sampleAt<T>(view, at + 1), sampleAt<T>(view, at + 2));
        if (image.palette) { // a PALETTE COLOR index: the colour it stands for
            const qint64 index = qint64(sampleAt<T>(view, at));
            return luminance(paletteEntry(image.palette->red, index), paletteEntry(image.palette->green, index),
                             paletteEntry(image.palette->blue, index));
        }
        return sampleAt<T>(view, at) * image.slope + image.intercept;
    });
}

QString modalityUnit(const Image &image) {
    if (image.modality == QLatin1String("CT") && !image.isColor())
        return QStringLiteral("HU");
    if (image.modality == QLatin1String("PT") && image.scaling)
        return QStringLiteral("SUV");
    return QStringLiteral("raw");
}

QPointF pixelSize(const Image &image) {
    if (!image.hasPixelSpacing)
        return {1, 1};
    return {image.columnPixelSpacing, image.rowPixelSpacing};
}

QString lengthUnit(const Image &image) { return image.hasPixelSpacing ? QStringLiteral("mm") : QStringLiteral("px"); }

QString areaUnit(const Image &image) {
    return image.hasPixelSpacing ? QStringLiteral("mm\u00B2") : QStringLiteral("px\u00B2");
}

double segmentLength(const Image &image, QPointF a, QPointF b) {
    const QPointF size = pixelSize(image);
    return std::hypot((b.x() - a.x()) * size.x(), (b.y() - a.y()) * size.y());
}

PixelStatistics statisticsWhere(const Image &image, const QRectF &bounds, const std::function<bool(QPointF)> &inside) {
    PixelStatistics s;
    const QRectF box = bounds.normalized();
    // Pixels whose centres can lie in the box: c + 0.5 in [left, right]. Clipped before the
    // conversion, so that a box far beyond the image does not overflow an int.
    const auto first = [](double edge, int size) { return int(std::clamp(std::ceil(edge - 0.5), 0.0, double(size))); };
    const auto last = [](double edge, int size) { return int(std::clamp(std::floor(edge - 0.5), -1.0, double(size - 1))); };
    const int c0 = first(box.left(), image.columns), c1 = last(box.right(), image.columns);
    const int r0 = first(box.top(), image.rows), r1 = last(box.bottom(), image.rows);
    // Two passes in long double: the mean first, then the spread around it, so that large
    // offsets (CT's -1024) do not cost precision.
    long double sum = 0;
    for (int r = r0; r <= r1; ++r) {
        for (int c = c0; c <= c1; ++c) {
            if (!inside({c + 0.5, r + 0.5}))
                continue;
            const double v = modalityValue(image, c, r);
            if (std::isnan(v)) // outside the volume a plane was cut from
                continue;
            if (s.count == 0)
                s.min = s.max = v;
            s.min = std::min(s.min, v);
            s.max = std::max(s.max, v);
            sum += v;
            ++s.count;
        }
    }
    if (s.count == 0)
        return s;
    const long double mean = sum / s.count;
    long double squares = 0;
    for (int r = r0; r <= r1; ++r)
        for (int c = c0; c <= c1; ++c)
            if (const double v = modalityValue(image, c, r); !std::isnan(v) && inside({c + 0.5, r + 0.5})) {
                const long double d = v - mean;
                squares += d * d;
            }
    s.mean = double(mean);
    s.stdDev = double(std::sqrt(squares / s.count));
    return s;
}

PixelStatistics ellipseStatistics(const Image &image, const QRectF &bounds) {
    const QRectF box = bounds.normalized();
    const QPointF c = box.center();
    const double rx = box.width() / 2, ry = box.height() / 2;
    if (rx <= 0 || ry <= 0)
        return {};
    return statisticsWhere(image, box, [&](QPointF p) {
        const double dx = (p.x() - c.x()) / rx, dy = (p.y() - c.y()) / ry;
        return dx * dx + dy * dy <= 1;
    });
}

PixelStatistics rectangleStatistics(const Image &image, const QRectF &bounds) {
    const QRectF box = bounds.normalized();
    return statisticsWhere(image, box, [&](QPointF p) {
        return p.x() >= box.left() && p.x() <= box.right() && p.y() >= box.top() && p.y() <= box.bottom();
    });
}

namespace {

// QPolygonF::containsPoint with the non-zero rule, a row at a time: the edges crossing a row are
// found once for all its pixels, where asking point by point walks every edge for every pixel
// (a traced outline of a thousand points over a large region took a second a frame). The same
// rule: an edge counts at heights from its lower end up to, not including, its upper end,
// horizontal ones never, and it adds its direction at points on or right of the crossing; an
// outline whose ends differ is closed.
class RowWinding {
public:
    explicit RowWinding(const QPolygonF &outline) : m_outline(outline) {}

    bool contains(QPointF p) {
        if (!m_row || *m_row != p.y())
            crossRow(p.y());
        const auto right = std::upper_bound(m_crossings.begin(), m_crossings.end(), p.x());
        return m_windings[size_t(right - m_crossings.begin())] != 0;
    }

private:
    void crossRow(double y) {
        m_row = y;
        std::vector<std::pair<double, int>> crossings;
        const auto cross = [&](QPointF a, QPointF b) {
            double x1 = a.x(), y1 = a.y(), x2 = b.x(), y2 = b.y();
            int direction = 1;
            if (qFuzzyCompare(y1, y2))
                return;
            if (y2 < y1) {
                std::swap(x1, x2);
                std::swap(y1, y2);
                direction = -1;
            }
            if (y >= y1 && y < y2)
                crossings.emplace_back(x1 + ((x2 - x1) / (y2 - y1)) * (y - y1), direction);
        };
        for (qsizetype i = 1; i < m_outline.size(); ++i)
            cross(m_outline[i - 1], m_outline[i]);
        if (m_outline.last() != m_outline.first())
            cross(m_outline.last(), m_outline.first());
        std::sort(crossings.begin(), crossings.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
        m_crossings.clear();
        m_windings.assign(1, 0); // left of every crossing
        for (const auto &[x, direction] : crossings) {
            m_crossings.push_back(x);
            m_windings.push_back(m_windings.back() + direction);
        }
    }

    const QPolygonF &m_outline;
    std::optional<double> m_row;
    std::vector<double> m_crossings; // along the row, in order
    std::vector<int> m_windings;     // the winding number right of each crossing; [0] left of all
};

} // namespace

PixelStatistics polygonStatistics(const Image &image, const QPolygonF &outline) {
    if (outline.size() < 3)
        return {};
    RowWinding winding(outline);
    return statisticsWhere(image, outline.boundingRect(), [&](QPointF p) { return winding.contains(p); });
}

double ellipseArea(const Image &image, const QRectF &bounds) {
    const QPointF size = pixelSize(image);
    const QRectF box = bounds.normalized();
    return std::numbers::pi * box.width() / 2 * size.x() * box.height() / 2 * size.y();
}

double rectangleArea(const Image &image, const QRectF &bounds) {
    const QPointF size = pixelSize(image);
    const QRectF box = bounds.normalized();
    return box.width() * size.x() * box.height() * size.y();
}

namespace {

// The area where the outline's winding number is not zero. Between consecutive x positions of
// vertices and crossings no two edges cross, so within each such slab the edges keep their order
// from top to bottom and the filled height changes linearly with x: its value at the slab's
// middle gives the slab's area exactly. A loop wound against the outline is a hole, one wound
// with it counts once, and both loops of a figure eight count.
double windingArea(const QPolygonF &outline) {
    std::vector<QLineF> edges;
    std::vector<double> xs;
    for (qsizetype i = 0; i < outline.size(); ++i) {
        const QLineF edge(outline[i], outline[(i + 1) % outline.size()]);
        xs.push_back(edge.x1());
        if (edge.dx() != 0) // a vertical edge bounds slabs but lies in none
            edges.push_back(edge);
    }
    for (size_t i = 0; i < edges.size(); ++i)
        for (size_t j = i + 1; j < edges.size(); ++j) {
            QPointF crossing;
            if (edges[i].intersects(edges[j], &crossing) == QLineF::BoundedIntersection)
                xs.push_back(crossing.x());
        }
    std::sort(xs.begin(), xs.end());
    xs.erase(std::unique(xs.begin(), xs.end()), xs.end());
    double area = 0;
    std::vector<std::pair<double, int>> across; // the height of each edge at the middle, and its direction
    for (size_t k = 0; k + 1 < xs.size(); ++k) {
        const double middle = (xs[k] + xs[k + 1]) / 2;
        across.clear();
        for (const QLineF &e : edges)
            if (std::min(e.x1(), e.x2()) < middle && middle < std::max(e.x1(), e.x2()))
                across.emplace_back(e.y1() + (middle - e.x1()) / e.dx() * e.dy(), e.dx() > 0 ? 1 : -1);
        std::sort(across.begin(), across.end());
        // Each edge above a point adds its direction to the point's winding number.
        int winding = 0;
        double filled = 0;
        for (size_t i = 0; i + 1 < across.size(); ++i) {
            winding += across[i].second;
            if (winding != 0)
                filled += across[i + 1].first - across[i].first;
        }
        area += filled * (xs[k + 1] - xs[k]);
    }
    return area;
}

} // namespace

double polygonArea(const Image &image, const QPolygonF &outline) {
    if (outline.size() < 3)
        return 0;
    const QPointF size = pixelSize(image);
    return windingArea(outline) * size.x() * size.y();
}

} // namespace tavorin::toolkit
