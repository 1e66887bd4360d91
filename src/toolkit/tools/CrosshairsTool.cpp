/*
 * Links the volume viewports of a group through the point their planes share. A press decides
 * between moving that point and turning the other planes, and the choice kept in m_drag steers the
 * drag events until the release. Both act on the other viewports' cameras and leave the pressed
 * one's alone; the centre is then worked out afresh at the next event or repaint. Painting and hit
 * testing both go through centreFor and lineOf, so a press finds the lines where they are drawn.
 */
#include "toolkit/tools/CrosshairsTool.h"

#include "toolkit/tools/ToolGroup.h"
#include "toolkit/tools/ToolStyle.h"

#include <QPainter>

#include <cmath>

namespace tavorin::toolkit {

namespace {

double canvasDistance(QPointF a, QPointF b) { return QLineF(a, b).length(); }

} // namespace

void CrosshairsTool::mouseDown(ToolEvent &e) {
    // Reset first, so a press over a viewport without volumes can't carry on an earlier drag.
    m_drag = Drag::None;
    VolumeViewport *v = e.volumeViewport;
    if (!v || v->volumes().empty())
        return;
    const Vec3 centre = centreFor(*v);
    const QPointF centreOnCanvas = v->worldToCanvas(centre);
    // Near the centre the lines aren't tested: they all pass through it, so a press meant to move
    // it could hit one and turn the planes instead.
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

void CrosshairsTool::mouseDrag(ToolEvent &e) {
    VolumeViewport *v = e.volumeViewport;
    if (!v || m_drag == Drag::None)
        return;
    if (m_drag == Drag::Move) {
        moveCentre(*v, e.position);
        return;
    }
    // Read once, before the loop changes any camera, so that all planes turn about the same point.
    const Vec3 centre = centreFor(*v);
    const Vec3 normal = v->camera().viewPlaneNormal;
    const Vec3 from = sub(v->canvasToWorld(e.last), centre);
    const Vec3 to = sub(v->canvasToWorld(e.position), centre);
    // A pointer on the centre gives no direction to measure an angle from.
    if (length(from) < 1e-6 || length(to) < 1e-6)
        return;
    // Signed angle since the last event; the vectors' lengths scale both arguments alike and
    // cancel out. From (1,0,0) to (0,1,0) about the normal (0,0,1) this is atan2(1, 0), a quarter
    // turn.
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

void CrosshairsTool::cameraChanged(VolumeViewport &viewport) {
    for (VolumeViewport *other : others(viewport))
        other->requestRender();
}

void CrosshairsTool::drawVolumeOverlay(QPainter &painter, VolumeViewport &viewport) {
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

// Empty when the tool has no group. The group's order decides which two planes join the viewport's
// own in centreFor's direct solution.
QList<VolumeViewport *> CrosshairsTool::others(const VolumeViewport &viewport) const {
    QList<VolumeViewport *> found;
    if (!group)
        return found;
    for (const QString &id : group->viewportIds())
        if (VolumeViewport *v = group->volumeViewport(id); v && v != &viewport && !v->volumes().empty())
            found << v;
    return found;
}

Vec3 CrosshairsTool::centreFor(const VolumeViewport &viewport) const {
    // The viewport's own plane must stay at index 0: the projection loop below ends there, which
    // puts its result on that plane.
    QList<const VolumeViewport *> planes{&viewport};
    for (const VolumeViewport *v : others(viewport))
        planes << v;
    const auto normal = [&](int i) { return planes[i]->camera().viewPlaneNormal; };
    // The planes shown: each slab's centre, wherever its focal point lies in the slab.
    const auto offset = [&](int i) { return dot(normal(i), planes[i]->planeCentre()); };
    if (planes.size() >= 3) {
        const Vec3 n0 = normal(0), n1 = normal(1), n2 = normal(2);
        // Close to zero when the three normals don't span space, for example when two planes are
        // parallel; dividing by it would then throw the centre far off. For normals along x, y and
        // z with offsets 10, 20 and 30 it is 1 and the point is (10, 20, 30).
        const double det = dot(n0, cross(n1, n2));
        if (std::abs(det) > 1e-6)
            return scale(add(add(scale(cross(n1, n2), offset(0)), scale(cross(n2, n0), offset(1))),
                             scale(cross(n0, n1), offset(2))),
                         1 / det);
    }
    // Repeated projection also copes with one, two or parallel planes. Alone, the viewport gets
    // its own plane centre back; a second plane at a right angle is met in the first round, while
    // oblique ones are approached over the rounds.
    Vec3 p = viewport.planeCentre();
    for (int round = 0; round < 16; ++round)
        for (int i = int(planes.size()) - 1; i >= 0; --i)
            p = sub(p, scale(normal(i), dot(normal(i), p) - offset(i)));
    return p;
}

std::optional<QLineF> CrosshairsTool::lineOf(const VolumeViewport &viewport, const VolumeViewport &other, const Vec3 &centre) {
    const Vec3 direction = cross(viewport.camera().viewPlaneNormal, other.camera().viewPlaneNormal);
    const double norm = length(direction);
    if (norm < 1e-6)
        return std::nullopt;
    // Width plus height is at least the canvas diagonal (800 by 600 gives 1400 against 1000), so
    // from a centre on the canvas each half runs past the edge.
    const double reach = viewport.spacing() * (viewport.size().width() + viewport.size().height());
    const Vec3 along = scale(direction, reach / norm);
    return QLineF(viewport.worldToCanvas(sub(centre, along)), viewport.worldToCanvas(add(centre, along)));
}

// Perpendicular distance to the endless line, not to the segment: for (0,0)-(10,0) and the point
// (3,4) it is |10*4 - 0*3| / 10 = 4.
double CrosshairsTool::distanceToLine(const QLineF &line, QPointF p) {
    const QPointF d = line.p2() - line.p1();
    const double len = std::hypot(d.x(), d.y());
    if (len == 0)
        return canvasDistance(p, line.p1());
    const QPointF n = p - line.p1();
    return std::abs(d.x() * n.y() - d.y() * n.x()) / len;
}

// Signs are dropped, so a plane seen from behind keeps its colour. Ties go to z, then y; a normal
// of (0.6, 0, 0.8) gives red.
QColor CrosshairsTool::colourOf(const VolumeViewport &viewport) {
    const Vec3 n = viewport.camera().viewPlaneNormal;
    const double x = std::abs(n[0]), y = std::abs(n[1]), z = std::abs(n[2]);
    if (z >= x && z >= y)
        return QColor(200, 0, 0);
    if (y >= x)
        return QColor(0, 200, 0);
    return QColor(200, 200, 0);
}

void CrosshairsTool::moveCentre(VolumeViewport &viewport, QPointF position) {
    const Vec3 centre = viewport.canvasToWorld(position);
    for (VolumeViewport *other : others(viewport)) {
        VolumeCamera c = other->camera();
        // Only the part along the normal is added, so the view doesn't shift sideways: with the
        // normal (0,0,1), a focal point at z 10 and a centre at z 25 it moves by 15 in z alone.
        c.focalPoint = add(c.focalPoint, scale(c.viewPlaneNormal, dot(sub(centre, c.focalPoint), c.viewPlaneNormal)));
        other->setCamera(c);
    }
    viewport.requestRender();
}

} // namespace tavorin::toolkit
