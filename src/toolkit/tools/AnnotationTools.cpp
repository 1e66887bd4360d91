#include "toolkit/annotations/RoiStatistics.h"
#include "toolkit/rendering/PlanarViewport.h"
#include "toolkit/tools/AnnotationTool.h"

#include <QLineF>
#include <QPainterPath>
#include <QPolygonF>

#include <cmath>
#include <numbers>

namespace tavorin::toolkit {

namespace {

QString fixed(double v) { return QString::number(v, 'f', 2); }

// Millimetre vectors from image points, so that angles and right angles hold on non-square pixels.
QPointF toMm(QPointF p, QPointF size) { return {p.x() * size.x(), p.y() * size.y()}; }
QPointF fromMm(QPointF p, QPointF size) { return {p.x() / size.x(), p.y() / size.y()}; }
double dot(QPointF a, QPointF b) { return a.x() * b.x() + a.y() * b.y(); }
double norm(QPointF a) { return std::hypot(a.x(), a.y()); }

// The angle between two vectors in millimetres, in degrees (0 to 180).
double angleBetween(QPointF u, QPointF v) {
    const double nu = norm(u), nv = norm(v);
    if (nu == 0 || nv == 0)
        return 0;
    return std::acos(std::clamp(dot(u, v) / (nu * nv), -1.0, 1.0)) * 180 / std::numbers::pi;
}

void putStatistics(QVariantMap &stats, const PixelStatistics &s, const Image &image) {
    stats.insert(QStringLiteral("count"), s.count);
    stats.insert(QStringLiteral("modalityUnit"), modalityUnit(image));
    if (s.count == 0)
        return; // no pixel centre inside: no values, only the area
    stats.insert(QStringLiteral("mean"), s.mean);
    stats.insert(QStringLiteral("stdDev"), s.stdDev);
    stats.insert(QStringLiteral("min"), s.min);
    stats.insert(QStringLiteral("max"), s.max);
}

// Area, mean, standard deviation, minimum and maximum, each once it has a value.
QStringList roiLines(const QVariantMap &s) {
    QStringList lines;
    const QString unit = s.value(QStringLiteral("modalityUnit")).toString();
    if (s.contains(QStringLiteral("area")))
        lines << QStringLiteral("Area: %1 %2").arg(fixed(s.value(QStringLiteral("area")).toDouble()),
                                                  s.value(QStringLiteral("areaUnit")).toString());
    const std::pair<const char *, const char *> values[] = {
        {"mean", "Mean"}, {"stdDev", "Std Dev"}, {"min", "Min"}, {"max", "Max"}};
    for (const auto &[key, label] : values)
        if (s.contains(QLatin1String(key)))
            lines << QStringLiteral("%1: %2 %3").arg(QLatin1String(label), fixed(s.value(QLatin1String(key)).toDouble()), unit);
    return lines;
}

// Point pairs as separate segments (Bidirectional's axes, CobbAngle's lines).
QPainterPath segmentsPath(const Annotation &a, const QTransform &toCanvas) {
    QPainterPath path;
    for (qsizetype i = 0; i + 1 < a.points.size(); i += 2) {
        path.moveTo(toCanvas.map(a.points[i]));
        path.lineTo(toCanvas.map(a.points[i + 1]));
    }
    return path;
}

QStringList angleLines(const QVariantMap &s) {
    if (!s.contains(QStringLiteral("angle")))
        return {};
    return {QStringLiteral("%1°").arg(fixed(s.value(QStringLiteral("angle")).toDouble()))};
}

// A segment's two ends.
class LengthTool : public AnnotationTool {
public:
    LengthTool() : AnnotationTool(QStringLiteral("Length")) {}
    QVariantMap computeStatistics(const Annotation &a, const Image &image) const override {
        if (a.points.size() < 2)
            return {};
        return {{QStringLiteral("length"), segmentLength(image, a.points[0], a.points[1])},
                {QStringLiteral("unit"), lengthUnit(image)}};
    }
    QStringList defaultTextLines(const Annotation &, const QVariantMap &s) const override {
        if (!s.contains(QStringLiteral("length")))
            return {};
        return {QStringLiteral("%1 %2").arg(fixed(s.value(QStringLiteral("length")).toDouble()), s.value(QStringLiteral("unit")).toString())};
    }
};

// The long axis (points 0, 1) and the short axis (2, 3), perpendicular in millimetres.
class BidirectionalTool : public AnnotationTool {
public:
    BidirectionalTool() : AnnotationTool(QStringLiteral("Bidirectional")) {}
    QVariantMap computeStatistics(const Annotation &a, const Image &image) const override {
        if (a.points.size() < 4)
            return {};
        return {{QStringLiteral("length"), segmentLength(image, a.points[0], a.points[1])},
                {QStringLiteral("width"), segmentLength(image, a.points[2], a.points[3])},
                {QStringLiteral("unit"), lengthUnit(image)}};
    }
    // The drag gives the long axis; the short axis is derived from it.
    PointCount pointCount() const override { return {4}; }
    QStringList defaultTextLines(const Annotation &, const QVariantMap &s) const override {
        if (!s.contains(QStringLiteral("length")))
            return {};
        const QString unit = s.value(QStringLiteral("unit")).toString();
        return {QStringLiteral("L: %1 %2").arg(fixed(s.value(QStringLiteral("length")).toDouble()), unit),
                QStringLiteral("W: %1 %2").arg(fixed(s.value(QStringLiteral("width")).toDouble()), unit)};
    }
    QPainterPath canvasPath(const Annotation &a, const QTransform &toCanvas) const override {
        return segmentsPath(a, toCanvas);
    }

protected:
    // While the long axis is drawn, the short axis crosses its middle at half its length.
    void drawingChanged(Annotation &a, QPointF size) const override {
        if (a.points.size() < 2)
            return;
        const QPointF p0 = toMm(a.points[0], size), p1 = toMm(a.points[1], size);
        const QPointF mid = (p0 + p1) / 2, d = p1 - p0;
        const QPointF perpendicular(-d.y() / 4, d.x() / 4);
        while (a.points.size() < 4)
            a.points << QPointF();
        a.points[2] = fromMm(mid - perpendicular, size);
        a.points[3] = fromMm(mid + perpendicular, size);
    }

public:
    // An end of the long axis turns and stretches it; the short axis follows, keeping where it
    // crosses (as a fraction of the long axis) and its two half-lengths. An end of the short axis
    // changes that half's length only, along the perpendicular.
    void moveHandle(Annotation &a, int index, QPointF point, QPointF size) const override {
        if (a.points.size() < 4 || index < 0 || index > 3)
            return;
        QPointF p[4];
        for (int i = 0; i < 4; ++i)
            p[i] = toMm(a.points[i], size);
        const QPointF q = toMm(point, size);
        const QPointF axis = p[1] - p[0];
        const double length = norm(axis);
        if (length == 0)
            return;
        const QPointF unit = axis / length, normal(-unit.y(), unit.x());
        // The crossing and the signed half-lengths of the short axis along the normal.
        const double along = dot((p[2] + p[3]) / 2 - p[0], unit) / length;
        const double h2 = dot(p[2] - p[0], normal), h3 = dot(p[3] - p[0], normal);
        if (index < 2) {
            p[index] = q;
            const QPointF axis2 = p[1] - p[0];
            const double length2 = norm(axis2);
            if (length2 == 0)
                return;
            const QPointF unit2 = axis2 / length2, normal2(-unit2.y(), unit2.x());
            const QPointF cross = p[0] + axis2 * along;
            p[2] = cross + normal2 * h2;
            p[3] = cross + normal2 * h3;
        } else {
            const QPointF cross = p[0] + axis * along;
            double h = dot(q - cross, normal);
            // An end stays on its own side of the long axis.
            const double other = index == 2 ? h3 : h2;
            if ((h > 0) == (other > 0) || h == 0)
                h = other > 0 ? -1e-3 : 1e-3;
            p[index] = cross + normal * h;
        }
        for (int i = 0; i < 4; ++i)
            a.points[i] = fromMm(p[i], size);
    }
};

// An arrow pointing at its first point, labelled at its second.
class ArrowAnnotateTool : public AnnotationTool {
public:
    ArrowAnnotateTool() : AnnotationTool(QStringLiteral("ArrowAnnotate")) {}
    ArrowTextFunction arrowText() const {
        return configuration.value(QStringLiteral("getTextCallback")).value<ArrowTextFunction>();
    }
    QVariantMap computeStatistics(const Annotation &, const Image &) const override { return {}; }
    QStringList defaultTextLines(const Annotation &a, const QVariantMap &) const override {
        return a.text.isEmpty() ? QStringList() : QStringList{a.text};
    }
    QPainterPath canvasPath(const Annotation &a, const QTransform &toCanvas) const override {
        QPainterPath path;
        if (a.points.size() < 2)
            return path;
        const QPointF head = toCanvas.map(a.points[0]), tail = toCanvas.map(a.points[1]);
        path.moveTo(tail);
        path.lineTo(head);
        const QLineF line(head, tail);
        if (line.length() > 0) {
            for (const double turn : {25.0, -25.0}) {
                QLineF barb = line;
                barb.setLength(std::min(12.0, line.length() / 2));
                barb.setAngle(line.angle() + turn);
                path.moveTo(head);
                path.lineTo(barb.p2());
            }
        }
        return path;
    }
    // A double click near an arrow asks for its text anew.
    bool doubleClick(ToolEvent &e) override {
        const ArrowTextFunction ask = arrowText();
        if (!ask || !e.planar)
            return false;
        const QTransform toCanvas = e.planar->planeToCanvas();
        AnnotationState &state = AnnotationState::shared();
        const QList<AnnotationPtr> annotations = state.forImage(e.planar->planeImageId());
        for (qsizetype i = annotations.size() - 1; i >= 0; --i) {
            const AnnotationPtr &a = annotations[i];
            if (a->toolName != name() || a->locked || !a->visible || !nearShape(*a, toCanvas, e.position, 6))
                continue;
            a->text = ask(*a);
            state.modified(a->uid);
            state.completed(a->uid);
            return true;
        }
        return false;
    }

protected:
    bool keepDrawing(Annotation &a, const QTransform &toCanvas) const override {
        if (!AnnotationTool::keepDrawing(a, toCanvas))
            return false;
        const ArrowTextFunction ask = arrowText();
        if (!ask)
            return true;
        a.text = ask(a);
        return !a.text.isEmpty();
    }
};

QVariantMap areaStatistics(const Image &image, const PixelStatistics &s, double area) {
    QVariantMap stats{{QStringLiteral("area"), area},
                      {QStringLiteral("areaUnit"), areaUnit(image)},
                      {QStringLiteral("isEmptyArea"), false}};
    putStatistics(stats, s, image);
    return stats;
}

// A circle in millimetres from its centre (point 0) through point 1.
class CircleRoiTool : public AnnotationTool {
public:
    CircleRoiTool() : AnnotationTool(QStringLiteral("CircleROI")) {}
    static QRectF bounds(const Annotation &a, QPointF size) {
        if (a.points.size() < 2)
            return {};
        const double r = norm(toMm(a.points[1] - a.points[0], size));
        return QRectF(a.points[0] - QPointF(r / size.x(), r / size.y()), QSizeF(2 * r / size.x(), 2 * r / size.y()));
    }
    QVariantMap computeStatistics(const Annotation &a, const Image &image) const override {
        if (a.points.size() < 2)
            return {};
        const QRectF box = bounds(a, pixelSize(image));
        QVariantMap stats = areaStatistics(image, ellipseStatistics(image, box), ellipseArea(image, box));
        stats.insert(QStringLiteral("radius"), norm(toMm(a.points[1] - a.points[0], pixelSize(image))));
        stats.insert(QStringLiteral("radiusUnit"), lengthUnit(image));
        return stats;
    }
    QStringList defaultTextLines(const Annotation &, const QVariantMap &s) const override { return roiLines(s); }
    QPainterPath canvasPath(const Annotation &a, const QTransform &toCanvas) const override {
        // The circle is round in millimetres; the canvas shows millimetres undistorted, so the
        // image-space ellipse through the transform is the circle on screen.
        QPainterPath path;
        if (a.points.size() < 2)
            return path;
        const QPointF c = toCanvas.map(a.points[0]);
        const double r = QLineF(c, toCanvas.map(a.points[1])).length();
        path.addEllipse(c, r, r);
        return path;
    }
    // The centre moves the circle; the edge point sets its radius.
    void moveHandle(Annotation &a, int index, QPointF point, QPointF) const override {
        if (a.points.size() < 2)
            return;
        if (index == 0) {
            a.points[1] += point - a.points[0];
            a.points[0] = point;
        } else if (index == 1) {
            a.points[1] = point;
        }
    }
};

// An axis-aligned box in image coordinates from two corners: the box itself, or the ellipse
// inside it.
class BoxTool : public AnnotationTool {
public:
    BoxTool(QString name, bool ellipse) : AnnotationTool(std::move(name)), m_ellipse(ellipse) {}
    static QRectF box(const Annotation &a) {
        return a.points.size() < 2 ? QRectF() : QRectF(a.points[0], a.points[1]).normalized();
    }
    QVariantMap computeStatistics(const Annotation &a, const Image &image) const override {
        if (a.points.size() < 2)
            return {};
        const QRectF b = box(a);
        return m_ellipse ? areaStatistics(image, ellipseStatistics(image, b), ellipseArea(image, b))
                         : areaStatistics(image, rectangleStatistics(image, b), rectangleArea(image, b));
    }
    QStringList defaultTextLines(const Annotation &, const QVariantMap &s) const override { return roiLines(s); }
    QPainterPath canvasPath(const Annotation &a, const QTransform &toCanvas) const override {
        QPainterPath path;
        if (a.points.size() >= 2 && m_ellipse)
            path.addEllipse(box(a));
        else if (a.points.size() >= 2)
            path.addRect(box(a));
        return toCanvas.map(path);
    }

private:
    bool m_ellipse;
};

// The ellipse inside the box; its handles are the ends of its axes.
class EllipticalRoiTool : public BoxTool {
public:
    EllipticalRoiTool() : BoxTool(QStringLiteral("EllipticalROI"), true) {}
    // The ends of the axes, each on a side of one of the two corners drawn: a handle dragged
    // across the opposite side leaves that side where it is.
    QList<QPointF> handles(const Annotation &a) const override {
        if (a.points.size() < 2)
            return a.points;
        const QPointF p0 = a.points[0], p1 = a.points[1], c = (p0 + p1) / 2;
        return {QPointF(c.x(), p0.y()), QPointF(c.x(), p1.y()), QPointF(p0.x(), c.y()), QPointF(p1.x(), c.y())};
    }
    void moveHandle(Annotation &a, int index, QPointF p, QPointF) const override {
        if (a.points.size() < 2)
            return;
        switch (index) {
        case 0: a.points[0].setY(p.y()); break;
        case 1: a.points[1].setY(p.y()); break;
        case 2: a.points[0].setX(p.x()); break;
        case 3: a.points[1].setX(p.x()); break;
        default: break;
        }
    }
};

// The box itself; its handles are its corners.
class RectangleRoiTool : public BoxTool {
public:
    RectangleRoiTool() : BoxTool(QStringLiteral("RectangleROI"), false) {}
    // The two corners drawn and the two between them: a corner keeps its opposite in place, even
    // when dragged across it.
    QList<QPointF> handles(const Annotation &a) const override {
        if (a.points.size() < 2)
            return a.points;
        const QPointF p0 = a.points[0], p1 = a.points[1];
        return {p0, QPointF(p1.x(), p0.y()), p1, QPointF(p0.x(), p1.y())};
    }
    void moveHandle(Annotation &a, int index, QPointF p, QPointF) const override {
        if (a.points.size() < 2)
            return;
        QPointF &p0 = a.points[0], &p1 = a.points[1];
        switch (index) {
        case 0: p0 = p; break;
        case 1: p1.setX(p.x()); p0.setY(p.y()); break;
        case 2: p1 = p; break;
        case 3: p0.setX(p.x()); p1.setY(p.y()); break;
        default: break;
        }
    }
};

// An outline traced with the button held, closed by coming back near its start or on release.
class PlanarFreehandRoiTool : public AnnotationTool {
public:
    PlanarFreehandRoiTool() : AnnotationTool(QStringLiteral("PlanarFreehandROI")) {}
    QVariantMap computeStatistics(const Annotation &a, const Image &image) const override {
        if (a.points.size() < 3)
            return {};
        const QPolygonF outline(a.points);
        return areaStatistics(image, polygonStatistics(image, outline), polygonArea(image, outline));
    }
    QStringList defaultTextLines(const Annotation &, const QVariantMap &s) const override { return roiLines(s); }
    QPainterPath canvasPath(const Annotation &a, const QTransform &toCanvas) const override {
        QPainterPath path = AnnotationTool::canvasPath(a, toCanvas);
        if (a.complete && a.points.size() >= 3)
            path.closeSubpath();
        return path;
    }
    // An outline has no handles: it moves as a whole.
    QList<QPointF> handles(const Annotation &) const override { return {}; }

protected:
    QList<CreationStep> creationSteps() const override { return {CreationStep::Freehand}; }
};

// Two arms from the vertex (point 1): the first drawn with a drag, the second end with a click.
class AngleTool : public AnnotationTool {
public:
    AngleTool() : AnnotationTool(QStringLiteral("Angle")) {}
    QVariantMap computeStatistics(const Annotation &a, const Image &image) const override {
        if (a.points.size() < 3)
            return {};
        const QPointF size = pixelSize(image);
        return {{QStringLiteral("angle"),
                 angleBetween(toMm(a.points[0] - a.points[1], size), toMm(a.points[2] - a.points[1], size))}};
    }
    QStringList defaultTextLines(const Annotation &, const QVariantMap &s) const override { return angleLines(s); }

protected:
    QList<CreationStep> creationSteps() const override { return {CreationStep::Drag, CreationStep::Click}; }
};

// Two lines, each drawn with a drag; the angle between them as lines (0 to 90 degrees), whichever
// way each was drawn.
class CobbAngleTool : public AnnotationTool {
public:
    CobbAngleTool() : AnnotationTool(QStringLiteral("CobbAngle")) {}
    QVariantMap computeStatistics(const Annotation &a, const Image &image) const override {
        if (a.points.size() < 4)
            return {};
        const QPointF size = pixelSize(image);
        const double angle = angleBetween(toMm(a.points[1] - a.points[0], size), toMm(a.points[3] - a.points[2], size));
        return {{QStringLiteral("angle"), std::min(angle, 180 - angle)}};
    }
    QStringList defaultTextLines(const Annotation &, const QVariantMap &s) const override { return angleLines(s); }
    QPainterPath canvasPath(const Annotation &a, const QTransform &toCanvas) const override {
        return segmentsPath(a, toCanvas);
    }

protected:
    QList<CreationStep> creationSteps() const override { return {CreationStep::Drag, CreationStep::Drag}; }
};

} // namespace

// The value of the pixel under an image point: its column and row, the value and its unit; only
// the position outside the image.
QVariantMap probeStatistics(const Image &image, QPointF point) {
    const int column = int(std::floor(point.x())), row = int(std::floor(point.y()));
    QVariantMap stats{{QStringLiteral("column"), column}, {QStringLiteral("row"), row}};
    if (column < 0 || row < 0 || column >= image.columns || row >= image.rows)
        return stats;
    const double value = modalityValue(image, column, row);
    if (std::isnan(value)) // outside the volume a plane was cut from
        return stats;
    stats.insert(QStringLiteral("value"), value);
    stats.insert(QStringLiteral("modalityUnit"), modalityUnit(image));
    return stats;
}

QStringList probeTextLines(const QVariantMap &s) {
    QStringList lines{QStringLiteral("(%1, %2)").arg(s.value(QStringLiteral("column")).toInt()).arg(s.value(QStringLiteral("row")).toInt())};
    if (s.contains(QStringLiteral("value")))
        lines << QStringLiteral("%1 %2").arg(fixed(s.value(QStringLiteral("value")).toDouble()),
                                             s.value(QStringLiteral("modalityUnit")).toString());
    return lines;
}

namespace {

// One point and the value under it.
class ProbeTool : public AnnotationTool {
public:
    ProbeTool() : AnnotationTool(QStringLiteral("Probe")) {}
    QVariantMap computeStatistics(const Annotation &a, const Image &image) const override {
        return a.points.isEmpty() ? QVariantMap() : probeStatistics(image, a.points[0]);
    }
    QStringList defaultTextLines(const Annotation &, const QVariantMap &s) const override {
        return s.isEmpty() ? QStringList() : probeTextLines(s);
    }
    QPainterPath canvasPath(const Annotation &a, const QTransform &toCanvas) const override {
        QPainterPath path;
        if (a.points.isEmpty())
            return path;
        const QPointF c = toCanvas.map(a.points[0]);
        path.moveTo(c - QPointF(5, 0));
        path.lineTo(c + QPointF(5, 0));
        path.moveTo(c - QPointF(0, 5));
        path.lineTo(c + QPointF(0, 5));
        return path;
    }

protected:
    QList<CreationStep> creationSteps() const override { return {CreationStep::Point}; }
};

} // namespace

ToolFactory annotationToolFactory(const QString &name) {
    static const QHash<QString, ToolFactory> factories{
        {QStringLiteral("Length"), [] { return std::make_unique<LengthTool>(); }},
        {QStringLiteral("Bidirectional"), [] { return std::make_unique<BidirectionalTool>(); }},
        {QStringLiteral("ArrowAnnotate"), [] { return std::make_unique<ArrowAnnotateTool>(); }},
        {QStringLiteral("CircleROI"), [] { return std::make_unique<CircleRoiTool>(); }},
        {QStringLiteral("EllipticalROI"), [] { return std::make_unique<EllipticalRoiTool>(); }},
        {QStringLiteral("RectangleROI"), [] { return std::make_unique<RectangleRoiTool>(); }},
        {QStringLiteral("PlanarFreehandROI"), [] { return std::make_unique<PlanarFreehandRoiTool>(); }},
        {QStringLiteral("Angle"), [] { return std::make_unique<AngleTool>(); }},
        {QStringLiteral("CobbAngle"), [] { return std::make_unique<CobbAngleTool>(); }},
        {QStringLiteral("Probe"), [] { return std::make_unique<ProbeTool>(); }},
    };
    return factories.value(name);
}

} // namespace tavorin::toolkit
