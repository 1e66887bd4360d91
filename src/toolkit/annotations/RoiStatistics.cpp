#include "toolkit/annotations/RoiStatistics.h"

#include "toolkit/dicom/FrameDecoder.h"

#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <numbers>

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
            if (inside({c + 0.5, r + 0.5})) {
                const long double d = modalityValue(image, c, r) - mean;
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

PixelStatistics polygonStatistics(const Image &image, const QPolygonF &outline) {
    if (outline.size() < 3)
        return {};
    return statisticsWhere(image, outline.boundingRect(),
                           [&](QPointF p) { return outline.containsPoint(p, Qt::WindingFill); });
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

double shoelace(const QPolygonF &polygon) {
    double twice = 0;
    for (qsizetype i = 0; i < polygon.size(); ++i) {
        const QPointF a = polygon[i], b = polygon[(i + 1) % polygon.size()];
        twice += a.x() * b.y() - b.x() * a.y();
    }
    return std::abs(twice) / 2;
}

} // namespace

double polygonArea(const Image &image, const QPolygonF &outline) {
    if (outline.size() < 3)
        return 0;
    // The filled region, as the statistics count it: a self-crossing outline becomes its
    // non-overlapping loops, each counted once.
    QPainterPath path;
    path.addPolygon(outline);
    path.closeSubpath();
    path.setFillRule(Qt::WindingFill);
    double area = 0;
    for (const QPolygonF &loop : path.simplified().toSubpathPolygons())
        area += shoelace(loop);
    const QPointF size = pixelSize(image);
    return area * size.x() * size.y();
}

} // namespace tavorin::toolkit
