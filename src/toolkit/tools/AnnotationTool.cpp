/*
 * Draws and edits annotations on a planar viewport: pointer events build the points, and the
 * painting side turns them into an outline, handles and a text box. A drawing walks through the
 * list from creationSteps(): mouseDown starts a step, mouseDrag and hover move the point at
 * m_following, mouseUp moves on to the next step, and finishDrawing keeps or removes the result.
 * The annotation itself belongs to AnnotationState; between events the tool holds just its uid in
 * m_drawing and looks it up again at each event. Points are kept in image coordinates and mapped
 * through planeToCanvas() for painting and for limits given in canvas pixels.
 */
#include "toolkit/tools/AnnotationTool.h"

#include "toolkit/annotations/RoiStatistics.h"
#include "toolkit/rendering/PlanarViewport.h"
#include "toolkit/tools/ToolGroup.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QPainterPathStroker>

#include <algorithm>
#include <cmath>

namespace tavorin::toolkit {

namespace {

constexpr double kHandleRadius = 4;
constexpr double kCloseDistance = 8;   // canvas pixels: a freehand outline closes this near its start
constexpr double kMinimumDrag = 3;     // canvas pixels: a shorter first drag is a stray click
constexpr double kFreehandSpacing = 2; // canvas pixels between traced points
constexpr double kTextGap = 12;        // canvas pixels between a shape and its text box
constexpr int kTextBoxShifts = 8;      // box heights a text box may move down or up beside its shape

double distance(QPointF a, QPointF b) { return std::hypot(a.x() - b.x(), a.y() - b.y()); }

// The first state that applies wins, so an annotation both locked and selected takes the locked
// colour.
QColor stateColor(const ToolStyle &s, const Annotation &a, bool textBox) {
    if (a.locked)
        return textBox ? s.textBoxColorLocked : s.colorLocked;
    if (a.selected)
        return textBox ? s.textBoxColorSelected : s.colorSelected;
    if (a.highlighted)
        return textBox ? s.textBoxColorHighlighted : s.colorHighlighted;
    return textBox ? s.textBoxColor : s.color;
}

} // namespace

// A function stored in the configuration under "getTextLines" replaces the tool's own lines.
// Without that key the value is an empty function, and defaultTextLines answers.
QStringList AnnotationTool::textLinesFor(const Annotation &annotation, const QVariantMap &statistics) const {
    const auto configured = configuration.value(QStringLiteral("getTextLines")).value<TextLinesFunction>();
    return configured ? configured(annotation, statistics) : defaultTextLines(annotation, statistics);
}

// Adds up what the steps leave behind: a drag two points, a click or point one, a freehand trace
// at least three with no upper limit. A drag followed by a click thus gives a minimum of 3, two
// drags give 4.
PointCount AnnotationTool::pointCount() const {
    PointCount count;
    for (const CreationStep step : creationSteps()) {
        switch (step) {
        case CreationStep::Drag: count.minimum += 2; break;
        case CreationStep::Click:
        case CreationStep::Point: count.minimum += 1; break;
        case CreationStep::Freehand:
            count.minimum += 3;
            count.orMore = true;
            break;
        }
    }
    return count;
}

// Results are cached in the annotation by image id. The lookup does not compare points, so an
// entry must be cleared when the shape changes or the old numbers are returned.
QVariantMap AnnotationTool::statisticsFor(Annotation &annotation, const Image &image) const {
    const auto found = annotation.statistics.constFind(image.imageId);
    if (found != annotation.statistics.constEnd())
        return *found;
    QVariantMap stats = computeStatistics(annotation, image);
    // Numbers from a partly loaded image are returned but not kept, so they are computed again on
    // each call until the image is complete.
    if (!image.incomplete)
        annotation.statistics.insert(image.imageId, stats);
    return stats;
}

// Here a handle's index is taken to be the index of its point, and an index out of range is
// ignored. A tool whose handles are not its points needs its own version.
void AnnotationTool::moveHandle(Annotation &annotation, int index, QPointF point, QPointF) const {
    if (index >= 0 && index < annotation.points.size())
        annotation.points[index] = point;
}

// An open line through the points in order: the last is not joined to the first. One point gives a
// path with a position but no line.
QPainterPath AnnotationTool::canvasPath(const Annotation &annotation, const QTransform &toCanvas) const {
    QPainterPath path;
    if (annotation.points.isEmpty())
        return path;
    path.moveTo(toCanvas.map(annotation.points.first()));
    for (qsizetype i = 1; i < annotation.points.size(); ++i)
        path.lineTo(toCanvas.map(annotation.points[i]));
    return path;
}

// Tests in canvas pixels, so the reach looks the same at any zoom. Only the outline counts, not
// the area it encloses.
bool AnnotationTool::nearShape(const Annotation &annotation, const QTransform &toCanvas, QPointF point,
                               double tolerance) const {
    QPainterPathStroker stroker;
    // The stroke spreads half its width to each side of the line: a tolerance of 6 needs a width
    // of 12.
    stroker.setWidth(2 * tolerance);
    return stroker.createStroke(canvasPath(annotation, toCanvas)).contains(point);
}

// Gives no lines while the viewport shows an image other than the one drawn on, so statistics are
// not computed on the wrong image.
QStringList AnnotationTool::textLinesOn(PlanarViewport &viewport, Annotation &annotation) const {
    const ImagePtr image = viewport.planeImage();
    if (!image || image->imageId != annotation.referencedImageId)
        return {};
    return textLinesFor(annotation, statisticsFor(annotation, *image));
}

// In a group the rectangle comes from the layout of the viewport's boxes together, and a uid
// missing there gives an empty one. Without a group the box is placed for this annotation alone.
QRectF AnnotationTool::textBoxRect(PlanarViewport &viewport, Annotation &annotation) const {
    if (group)
        return group->textBoxRects(viewport).value(annotation.uid);
    return placeTextBox(viewport.planeToCanvas(), annotation, textLinesOn(viewport, annotation));
}

QRectF AnnotationTool::placeTextBox(const QTransform &toCanvas, const Annotation &annotation, const QStringList &lines,
                                    const QList<QRectF> &taken, QSizeF canvas) const {
    // Blank lines (an arrow's " ") show no box.
    if (std::all_of(lines.cbegin(), lines.cend(), [](const QString &line) { return line.trimmed().isEmpty(); }))
        return {};
    const QSizeF size = labelSize(lines, toolStyle().textBoxFontSize);
    // A stored position is the box's top left corner in image coordinates. It overrides the search
    // below, with no test against the canvas or other boxes, and only the corner follows zoom, not
    // the size.
    if (annotation.textBox)
        return QRectF(toCanvas.map(*annotation.textBox), size);
    const QList<QPointF> grips = handles(annotation);
    const QRectF anchor = toCanvas.map(QPolygonF(grips.isEmpty() ? annotation.points : grips)).boundingRect();
    const QRectF shape = anchor.united(canvasPath(annotation, toCanvas).boundingRect());
    // Right of the shape level with its top, as long as that is free; then the other corners
    // beside it, below and above it, then further down or up on either side.
    const double right = anchor.right() + kTextGap, left = shape.left() - kTextGap - size.width();
    // With the shape's left edge at 100, the handles' right edge at 200 and a box 80 wide, the box
    // starts at 212 on the right or at 8 on the left.
    const double top = shape.top(), bottom = shape.bottom() - size.height();
    QList<QPointF> places{{right, anchor.top()}, {right, top}, {right, bottom}, {left, top}, {left, bottom},
                          {shape.left(), shape.bottom() + kTextGap}, {shape.left(), shape.top() - kTextGap - size.height()}};
    // A box 30 high moves in steps of 36, so shifted boxes on one side do not overlap each other.
    // The loops try the smallest shift first, right before left and down before up, adding 32
    // places to the seven above.
    const double step = size.height() + kTextGap / 2;
    for (int n = 1; n <= kTextBoxShifts; ++n)
        for (const double x : {right, left})
            for (const double y : {top + n * step, top - n * step})
                places.append({x, y});
    // An empty canvas size means the bounds are not known, and the loop then skips that test.
    const QRectF room(QPointF(0, 0), canvas);
    for (const QPointF &place : places) {
        const QRectF box(place, size);
        if (!canvas.isEmpty() && !room.contains(box))
            continue;
        // Boxes keep a few pixels apart so that their backings do not touch.
        const QRectF margin = box.adjusted(-2, -2, 2, 2);
        if (std::none_of(taken.cbegin(), taken.cend(), [&](const QRectF &t) { return t.intersects(margin); }))
            return box;
    }
    // No place was free: the first is used even if it overlaps another box or leaves the canvas,
    // so the text is still shown.
    return QRectF(places.first(), size);
}

// The caller supplies the box in canvas pixels; an empty one leaves out both text and link line.
// The annotation is not const because asking for its lines may fill its statistics cache.
void AnnotationTool::draw(QPainter &painter, PlanarViewport &viewport, Annotation &annotation, const QRectF &box) const {
    const ToolStyle &s = toolStyle();
    const QTransform toCanvas = viewport.planeToCanvas();
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    QPen pen(stateColor(s, annotation, false), s.lineWidth);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(canvasPath(annotation, toCanvas));

    const QList<QPointF> grips = handles(annotation);
    if (annotation.highlighted || annotation.selected || !annotation.complete)
        for (const QPointF &p : grips)
            painter.drawEllipse(toCanvas.map(p), kHandleRadius, kHandleRadius);
    // A tool without handles links its text box to the nearest of its points instead.
    const QList<QPointF> anchors = grips.isEmpty() ? annotation.points : grips;

    const QStringList lines = textLinesOn(viewport, annotation);
    if (!box.isEmpty() && !lines.isEmpty()) {
        // The link line joins the box's nearest edge midpoint to the nearest handle.
        if (!anchors.isEmpty()) {
            const QPointF edges[] = {{box.left(), box.center().y()}, {box.right(), box.center().y()},
                                     {box.center().x(), box.top()}, {box.center().x(), box.bottom()}};
            QPointF bestFrom, bestTo;
            double best = std::numeric_limits<double>::max();
            for (const QPointF &h : anchors)
                for (const QPointF &e : edges)
                    if (const double d = distance(toCanvas.map(h), e); d < best) {
                        best = d;
                        bestFrom = e;
                        bestTo = toCanvas.map(h);
                    }
            // Thin and solid: a dashed pen costs more than the rest of the annotation.
            painter.setPen(QPen(pen.color(), 1));
            painter.drawLine(bestFrom, bestTo);
        }
        drawLabel(painter, box.topLeft(), lines, s.textBoxFontSize, stateColor(s, annotation, true));
    }
    painter.restore();
}

void AnnotationTool::cancelDrawing() {
    if (m_drawing.isEmpty())
        return;
    // The uid is copied and the drawing state cleared before the removal, so anything the removal
    // sets off finds no drawing in progress.
    const QString uid = m_drawing;
    m_drawing.clear();
    m_step = 0;
    m_stepPressed = false;
    AnnotationState::shared().remove(uid);
}

// Judges by the first step alone, and creationSteps() must not be empty. Distances are measured on
// the canvas: a drag of 2 pixels fails and one of 3 passes, whatever the zoom.
bool AnnotationTool::keepDrawing(Annotation &annotation, const QTransform &toCanvas) const {
    // A first step shorter than a few pixels was a click, not a drawing.
    const QList<CreationStep> steps = creationSteps();
    if (steps.first() == CreationStep::Drag && annotation.points.size() >= 2)
        return distance(toCanvas.map(annotation.points[0]), toCanvas.map(annotation.points[1])) >= kMinimumDrag;
    if (steps.first() == CreationStep::Freehand)
        return annotation.points.size() >= 3;
    return true;
}

void AnnotationTool::mouseDown(ToolEvent &e) {
    PlanarViewport *v = e.planar;
    if (!v || !v->planeImage())
        return;
    const ImagePtr image = v->planeImage();
    const QTransform toImage = v->planeToCanvas().inverted();
    const QPointF p = toImage.map(e.position);
    AnnotationState &state = AnnotationState::shared();
    // With no drawing in progress m_drawing is empty, and this relies on the lookup giving null
    // for it.
    AnnotationPtr a = state.get(m_drawing);
    if (a && (m_drawingViewport != v || a->referencedImageId != image->imageId)) {
        cancelDrawing(); // the image changed under an unfinished drawing
        a.reset();
    }
    const QList<CreationStep> steps = creationSteps();
    if (!a) {
        Annotation fresh;
        fresh.toolName = name();
        fresh.frameOfReferenceUID = image->frameOfReferenceUID;
        fresh.referencedImageId = image->imageId;
        // A first drag gets the same point twice: point 0 stays where the press was, and
        // m_following becomes 1, the end that mouseDrag moves.
        fresh.points << p;
        if (steps.first() == CreationStep::Drag)
            fresh.points << p;
        a = state.add(std::move(fresh));
        m_drawing = a->uid;
        m_drawingViewport = v;
        m_step = 0;
        m_traceThinning = 1;
        m_following = int(a->points.size()) - 1;
    } else if (steps.value(m_step) == CreationStep::Drag) {
        // A later drag adds its own pair: with two points in place the new ones are 2 and 3, and
        // point 3 follows the pointer.
        a->points << p << p;
        m_following = int(a->points.size()) - 1;
        state.modified(a->uid);
    } else if (steps.value(m_step) == CreationStep::Click && m_following < a->points.size()) {
        // The point is already there, appended by mouseUp when the step before ended; the press
        // only fixes its position.
        a->points[m_following] = p;
        state.modified(a->uid);
    }
    m_stepPressed = true;
    v->requestRender();
}

void AnnotationTool::mouseDrag(ToolEvent &e) {
    PlanarViewport *v = e.planar;
    const AnnotationPtr a = AnnotationState::shared().get(m_drawing);
    if (!v || !a || !m_stepPressed || v != m_drawingViewport || a->points.isEmpty())
        return;
    if (v->planeImageId() != a->referencedImageId) {
        cancelDrawing(); // the image changed under the drag (a key scrolled): its points would mix two images
        v->requestRender();
        return;
    }
    const QTransform toCanvas = v->planeToCanvas();
    const QPointF p = toCanvas.inverted().map(e.position);
    if (creationSteps().value(m_step) == CreationStep::Freehand) {
        // A point adds to the outline only so far from the last kept one, on screen and in the image.
        if (distance(toCanvas.map(a->points.last()), e.position) < kFreehandSpacing * m_traceThinning ||
            distance(a->points.last(), p) < kMinOutlineSpacing * m_traceThinning)
            return;
        a->points << p;
        // A trace that reaches the limit keeps every other point, and from then on half as many.
        if (a->points.size() >= kMaxAnnotationPoints) {
            a->points = pickPoints(a->points, thinnedOutline(a->points, kMaxAnnotationPoints / 2, 0));
            // The spacing doubles with each thinning, from 2 canvas pixels to 4 and then 8, so new
            // points are about as far apart as those kept.
            m_traceThinning *= 2;
        }
        // Back near the start after leaving it: the outline closes and the drawing ends.
        if (a->points.size() > 8 && distance(toCanvas.map(a->points.first()), e.position) < kCloseDistance) {
            // The point just added lies almost on the start and would leave a tiny extra edge, so
            // it is dropped.
            a->points.removeLast();
            AnnotationState::shared().modified(a->uid);
            // The button is still down here. finishDrawing clears m_drawing, so further drags and
            // the release find no annotation and return.
            m_stepPressed = false;
            finishDrawing(toCanvas);
            return;
        }
    } else if (m_following < a->points.size()) {
        a->points[m_following] = p;
    }
    const ImagePtr image = v->planeImage();
    // Runs before modified(), so that whatever the tool adjusts in the annotation is covered by
    // the same notice.
    drawingChanged(*a, image ? pixelSize(*image) : QPointF(1, 1));
    AnnotationState::shared().modified(a->uid);
    v->requestRender();
}

void AnnotationTool::mouseUp(ToolEvent &e) {
    PlanarViewport *v = e.planar;
    if (!m_drawingViewport) { // closed under a drawing in progress
        cancelDrawing();
        return;
    }
    const AnnotationPtr a = AnnotationState::shared().get(m_drawing);
    if (!v || !a || !m_stepPressed || v != m_drawingViewport)
        return;
    m_stepPressed = false;
    const QTransform toCanvas = v->planeToCanvas();
    const QList<CreationStep> steps = creationSteps();
    // Only a short drag is cancelled here. A freehand trace with too few points goes on to
    // finishDrawing, which makes the same test and removes it.
    if (m_step == 0 && !keepDrawing(*a, toCanvas) && steps.first() == CreationStep::Drag) {
        cancelDrawing();
        v->requestRender();
        return;
    }
    // A later drag step that was only a click is taken back: the drawing waits for that line.
    if (m_step > 0 && steps.value(m_step) == CreationStep::Drag && a->points.size() >= 2 &&
        distance(toCanvas.map(a->points.last()), toCanvas.map(a->points[a->points.size() - 2])) < kMinimumDrag) {
        // m_step is not advanced, so the next press adds a new pair for the same step.
        a->points.resize(a->points.size() - 2);
        AnnotationState::shared().modified(a->uid);
        v->requestRender();
        return;
    }
    ++m_step;
    if (m_step >= steps.size()) {
        finishDrawing(toCanvas);
        return;
    }
    // The next click's point follows the pointer until it is placed.
    if (steps[m_step] == CreationStep::Click) {
        // After a first drag this is point 2. It starts under the pointer, hover moves it while no
        // button is down, and the next press places it.
        a->points << toCanvas.inverted().map(e.position);
        m_following = int(a->points.size()) - 1;
        AnnotationState::shared().modified(a->uid);
    }
    v->requestRender();
}

// Returns true only when it moved a point waiting for its click.
bool AnnotationTool::hover(ToolEvent &e) {
    const AnnotationPtr a = AnnotationState::shared().get(m_drawing);
    if (!a || e.planar != m_drawingViewport || m_stepPressed || creationSteps().value(m_step) != CreationStep::Click ||
        m_following >= a->points.size())
        return false;
    a->points[m_following] = e.planar->planeToCanvas().inverted().map(e.position);
    if (const ImagePtr image = e.planar->planeImage())
        drawingChanged(*a, pixelSize(*image));
    AnnotationState::shared().modified(a->uid);
    e.planar->requestRender();
    return true;
}

// Escape is taken only while a drawing is in progress; otherwise it returns false and changes
// nothing.
bool AnnotationTool::keyPress(PlanarViewport *viewport, int key) {
    if (key != Qt::Key_Escape || m_drawing.isEmpty())
        return false;
    cancelDrawing();
    if (viewport)
        viewport->requestRender();
    return true;
}

void AnnotationTool::finishDrawing(const QTransform &toCanvas) {
    AnnotationState &state = AnnotationState::shared();
    const AnnotationPtr a = state.get(m_drawing);
    // Copied as a QPointer, so a viewport destroyed while the state calls below run reads as null
    // at the end.
    const QPointer<PlanarViewport> v = m_drawingViewport;
    // Cleared before the state calls, so code they trigger finds the tool idle and a drawing it
    // might start is not wiped afterwards.
    m_drawing.clear();
    m_step = 0;
    m_stepPressed = false;
    if (!a)
        return;
    if (!keepDrawing(*a, toCanvas)) {
        // A drawing too small to keep is removed without being reported as completed.
        state.remove(a->uid);
    } else {
        state.modified(a->uid);
        state.completed(a->uid);
    }
    if (v)
        v->requestRender();
}

} // namespace tavorin::toolkit
