#include "toolkit/rendering/ThreeDViewport.h"
#include "toolkit/rendering/VolumeViewport.h"
#include "toolkit/tools/AnnotationTool.h"
#include "toolkit/tools/ToolGroup.h"
#include "toolkit/tools/ToolStyle.h"

#include <QLineF>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace tavorin::toolkit {

namespace {

double canvasDistance(QPointF a, QPointF b) { return QLineF(a, b).length(); }

// The planes of a group's volume viewports meet at the crosshairs' centre; each other view's
// plane shows as a line through it. The centre is computed from the cameras, so a scroll in any
// view moves it; nothing about it is stored.
class CrosshairsTool : public Tool {
public:
    CrosshairsTool() : Tool(QStringLiteral("Crosshairs")) {}

    void mouseDown(ToolEvent &e) override {
        m_drag = Drag::None;
        VolumeViewport *v = e.volumeViewport;
        if (!v || v->volumes().empty())
            return;
        const Vec3 centre = centreFor(*v);
        const QPointF centreOnCanvas = v->worldToCanvas(centre);
        if (canvasDistance(e.position, centreOnCanvas) > kCentreRadius) {
            for (VolumeViewport *other : others(*v)) {
                const std::optional<QLineF> line = lineOf(*v, *other, centre);
                if (line && distanceToLine(*line, e.position) <= kLineTolerance) {
                    m_drag = Drag::Rotate;
                    return;
                }
            }
        }
        // The centre, or anywhere off the lines: the centre jumps there and follows the pointer.
        m_drag = Drag::Move;
        moveCentre(*v, e.position);
    }

    void mouseDrag(ToolEvent &e) override {
        VolumeViewport *v = e.volumeViewport;
        if (!v || m_drag == Drag::None)
            return;
        if (m_drag == Drag::Move) {
            moveCentre(*v, e.position);
            return;
        }
        const Vec3 centre = centreFor(*v);
        const Vec3 normal = v->camera().viewPlaneNormal;
        const Vec3 from = sub(v->canvasToWorld(e.last), centre);
        const Vec3 to = sub(v->canvasToWorld(e.position), centre);
        if (length(from) < 1e-6 || length(to) < 1e-6)
            return;
        const double angle = std::atan2(dot(cross(from, to), normal), dot(from, to));
        if (angle == 0)
            return;
        // The other planes turn together about this view's normal through the centre, so they
        // keep their angle to each other.
        for (VolumeViewport *other : others(*v)) {
            VolumeCamera c = other->camera();
            // Onto the plane through the centre first: the focal point may lie anywhere in its slab.
            const Vec3 onPlane = sub(c.focalPoint, scale(c.viewPlaneNormal, dot(sub(c.focalPoint, centre), c.viewPlaneNormal)));
            c.viewPlaneNormal = rotated(c.viewPlaneNormal, normal, angle);
            c.viewUp = rotated(c.viewUp, normal, angle);
            c.focalPoint = add(centre, rotated(sub(onPlane, centre), normal, angle));
            other->setCamera(c);
        }
        v->requestRender();
    }

    void mouseUp(ToolEvent &) override { m_drag = Drag::None; }

    // A view's camera changed: the lines of its plane on the others move.
    void cameraChanged(VolumeViewport &viewport) override {
        for (VolumeViewport *other : others(viewport))
            other->requestRender();
    }

    void drawVolumeOverlay(QPainter &painter, VolumeViewport &viewport) override {
        if (mode == ToolMode::Disabled || viewport.volumes().empty())
            return;
        const Vec3 centre = centreFor(viewport);
        const QPointF c = viewport.worldToCanvas(centre);
        const ToolStyle &style = toolStyle();
        painter.save();
        painter.setRenderHint(QPainter::Antialiasing, true);
        for (VolumeViewport *other : others(viewport)) {
            const std::optional<QLineF> line = lineOf(viewport, *other, centre);
            if (!line)
                continue;
            painter.setPen(QPen(colourOf(*other), style.lineWidth));
            // Two halves with a gap at the centre, so the point under it stays visible.
            const QPointF unit = (line->p2() - line->p1()) / line->length();
            painter.drawLine(QLineF(line->p1(), c - unit * kGap));
            painter.drawLine(QLineF(c + unit * kGap, line->p2()));
            // Grips where a drag turns the planes.
            painter.setBrush(colourOf(*other));
            for (const int side : {-1, 1})
                painter.drawEllipse(c + unit * (side * kGripDistance), 3.0, 3.0);
            painter.setBrush(Qt::NoBrush);
        }
        painter.restore();
    }

    Qt::CursorShape cursor() const override { return Qt::CrossCursor; }

private:
    static constexpr double kCentreRadius = 12; // canvas pixels
    static constexpr double kLineTolerance = 6;
    static constexpr double kGap = 8;
    static constexpr double kGripDistance = 60;
    enum class Drag { None, Move, Rotate };

    // The other volume viewports of the group that show volumes.
    QList<VolumeViewport *> others(const VolumeViewport &viewport) const {
        QList<VolumeViewport *> found;
        if (!group)
            return found;
        for (const QString &id : group->viewportIds())
            if (VolumeViewport *v = group->volumeViewport(id); v && v != &viewport && !v->volumes().empty())
                found << v;
        return found;
    }

    // Where the planes of `viewport` and the others meet, on `viewport`'s plane: solved when three
    // planes are independent, else found by projecting its focal point onto them in turn.
    Vec3 centreFor(const VolumeViewport &viewport) const {
        QList<const VolumeViewport *> planes{&viewport};
        for (const VolumeViewport *v : others(viewport))
            planes << v;
        const auto normal = [&](int i) { return planes[i]->camera().viewPlaneNormal; };
        // The planes shown: each slab's centre, wherever its focal point lies in the slab.
        const auto offset = [&](int i) { return dot(normal(i), planes[i]->planeCentre()); };
        if (planes.size() >= 3) {
            const Vec3 n0 = normal(0), n1 = normal(1), n2 = normal(2);
            const double det = dot(n0, cross(n1, n2));
            if (std::abs(det) > 1e-6)
                return scale(add(add(scale(cross(n1, n2), offset(0)), scale(cross(n2, n0), offset(1))),
                                 scale(cross(n0, n1), offset(2))),
                             1 / det);
        }
        Vec3 p = viewport.planeCentre();
        for (int round = 0; round < 16; ++round)
            for (int i = int(planes.size()) - 1; i >= 0; --i)
                p = sub(p, scale(normal(i), dot(normal(i), p) - offset(i)));
        return p;
    }

    // The line where `other`'s plane cuts `viewport`'s, through `centre`, across the canvas; none
    // when the planes are parallel.
    static std::optional<QLineF> lineOf(const VolumeViewport &viewport, const VolumeViewport &other, const Vec3 &centre) {
        const Vec3 direction = cross(viewport.camera().viewPlaneNormal, other.camera().viewPlaneNormal);
        const double norm = length(direction);
        if (norm < 1e-6)
            return std::nullopt;
        const double reach = viewport.spacing() * (viewport.size().width() + viewport.size().height());
        const Vec3 along = scale(direction, reach / norm);
        return QLineF(viewport.worldToCanvas(sub(centre, along)), viewport.worldToCanvas(add(centre, along)));
    }

    static double distanceToLine(const QLineF &line, QPointF p) {
        const QPointF d = line.p2() - line.p1();
        const double len = std::hypot(d.x(), d.y());
        if (len == 0)
            return canvasDistance(p, line.p1());
        const QPointF n = p - line.p1();
        return std::abs(d.x() * n.y() - d.y() * n.x()) / len;
    }

    // A plane's colour by the patient axis its normal is closest to: axial red, coronal green,
    // sagittal yellow.
    static QColor colourOf(const VolumeViewport &viewport) {
        const Vec3 n = viewport.camera().viewPlaneNormal;
        const double x = std::abs(n[0]), y = std::abs(n[1]), z = std::abs(n[2]);
        if (z >= x && z >= y)
            return QColor(200, 0, 0);
        if (y >= x)
            return QColor(0, 200, 0);
        return QColor(200, 200, 0);
    }

    // The other views move their planes along their normals to pass through the canvas point.
    void moveCentre(VolumeViewport &viewport, QPointF position) {
        const Vec3 centre = viewport.canvasToWorld(position);
        for (VolumeViewport *other : others(viewport)) {
            VolumeCamera c = other->camera();
            c.focalPoint = add(c.focalPoint, scale(c.viewPlaneNormal, dot(sub(centre, c.focalPoint), c.viewPlaneNormal)));
            other->setCamera(c);
        }
        viewport.requestRender();
    }

    Drag m_drag = Drag::None;
};

// Each wheel step turns the camera by configuration "rotateIncrementDegrees" (10) about the
// patient axis "direction" (default the long axis, 0 0 1) through the focal point: a projection
// seen from the side goes round the patient.
class VolumeRotateMouseWheelTool : public Tool {
public:
    VolumeRotateMouseWheelTool() : Tool(QStringLiteral("VolumeRotateMouseWheel")) {}

    void wheel(ToolEvent &e) override {
        VolumeViewport *v = e.volumeViewport;
        if (!v || e.wheelSteps == 0)
            return;
        const double degrees = configuration.value(QStringLiteral("rotateIncrementDegrees"), 10).toDouble();
        Vec3 axis{0, 0, 1};
        const QVariantList direction = configuration.value(QStringLiteral("direction")).toList();
        if (direction.size() == 3)
            axis = {direction[0].toDouble(), direction[1].toDouble(), direction[2].toDouble()};
        if (length(axis) < 1e-9 || !std::isfinite(degrees))
            return;
        axis = scale(axis, 1 / length(axis));
        const double angle = e.wheelSteps * degrees * M_PI / 180;
        VolumeCamera c = v->camera();
        c.viewPlaneNormal = rotated(c.viewPlaneNormal, axis, angle);
        c.viewUp = rotated(c.viewUp, axis, angle);
        v->setCamera(c);
    }
};

// A drag turns a 3D viewport's camera about its focal point, as if the pointer rolled a ball under
// the picture: across the screen about viewUp, up and down about the screen's right,
// `degreesPerPixel` (0.5) degrees a pixel. Planes (an MPR view) do not turn.
class TrackballRotateTool : public Tool {
public:
    TrackballRotateTool() : Tool(QStringLiteral("TrackballRotate")) {}

    void mouseDrag(ToolEvent &e) override {
        auto *v = dynamic_cast<ThreeDViewport *>(e.volumeViewport);
        if (!v)
            return;
        const double perPixel = configuration.value(QStringLiteral("degreesPerPixel"), 0.5).toDouble();
        const QPointF d = e.position - e.last;
        if (!std::isfinite(perPixel) || d.isNull())
            return;
        v->rotateBy(-d.x() * perPixel, d.y() * perPixel);
    }
    Qt::CursorShape cursor() const override { return Qt::ClosedHandCursor; }
};

// The patient's directions in a corner of a 3D viewport (configuration "orientationWidget" ->
// "viewportCorner": TOP_LEFT, TOP_RIGHT, BOTTOM_LEFT or BOTTOM_RIGHT): a cube whose faces carry
// L, R, P, A, S and I (patient x, y, z grow toward L, P and S), turning with the camera.
class OrientationMarkerTool : public Tool {
public:
    OrientationMarkerTool() : Tool(QStringLiteral("OrientationMarker")) {}

    void drawVolumeOverlay(QPainter &painter, VolumeViewport &viewport) override {
        auto *v = dynamic_cast<ThreeDViewport *>(&viewport);
        if (!v || v->volumes().empty())
            return;
        const int side = std::clamp(std::min(v->size().width(), v->size().height()) / 6, 40, 110);
        const QString corner =
            configuration.value(QStringLiteral("orientationWidget")).toMap().value(QStringLiteral("viewportCorner")).toString();
        const int margin = 12;
        const double x = corner.endsWith(QLatin1String("RIGHT")) ? v->size().width() - margin - side : margin;
        const double y = corner.startsWith(QLatin1String("BOTTOM")) ? v->size().height() - margin - side : margin;
        drawOrientationCube(painter, v->camera(), QRectF(x, y, side, side));
    }
};

} // namespace

ToolFactory volumeToolFactory(const QString &name) {
    if (name == QLatin1String("TrackballRotate"))
        return [] { return std::make_unique<TrackballRotateTool>(); };
    if (name == QLatin1String("OrientationMarker"))
        return [] { return std::make_unique<OrientationMarkerTool>(); };
    if (name == QLatin1String("Crosshairs"))
        return [] { return std::make_unique<CrosshairsTool>(); };
    if (name == QLatin1String("VolumeRotateMouseWheel"))
        return [] { return std::make_unique<VolumeRotateMouseWheelTool>(); };
    return {};
}

} // namespace tavorin::toolkit
