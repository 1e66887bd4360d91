#pragma once

#include "toolkit/annotations/Annotation.h"
#include "toolkit/loading/Image.h"
#include "toolkit/rendering/PlanarViewport.h"
#include "toolkit/tools/Tool.h"
#include "toolkit/tools/ToolStyle.h"

#include <QPointer>
#include <QRectF>
#include <QTransform>

#include <functional>

namespace tavorin::toolkit {

// The lines of a text box from an annotation's statistics for the target being drawn.
using TextLinesFunction = std::function<QStringList(const Annotation &, const QVariantMap &statistics)>;
// The text an arrow gets when its drawing ends or on a double click (configuration
// "getTextCallback"); empty deletes a new arrow. Without one an arrow keeps the text it has.
using ArrowTextFunction = std::function<QString(const Annotation &)>;

// How a drawing is made, one step after another: a press-drag-release that places two points, a
// click that places one point (it follows the pointer until then), one point moved while the
// button is held, or an outline traced while the button is held.
enum class CreationStep { Drag, Click, Point, Freehand };

// How many points a finished annotation holds: exactly `minimum`, or for an outline any number
// from `minimum` to kMaxAnnotationPoints.
struct PointCount {
    int minimum = 0;
    bool orMore = false;
    bool accepts(qsizetype count) const {
        return orMore ? count >= minimum && count <= kMaxAnnotationPoints : count == minimum;
    }
};

// A tool that draws annotations into the toolkit's annotation state and keeps them editable: the
// base of the measurement tools. Geometry is in image coordinates; hit tests are in canvas
// pixels. Owned by its tool group; UI thread only.
class AnnotationTool : public Tool {
public:
    using Tool::Tool;

    // The statistics of `annotation` on `image` (lengths, areas, values in modality units).
    virtual QVariantMap computeStatistics(const Annotation &annotation, const Image &image) const = 0;
    // The tool's own text lines.
    virtual QStringList defaultTextLines(const Annotation &annotation, const QVariantMap &statistics) const = 0;
    // The lines of configuration "getTextLines" (a TextLinesFunction) when set, else the tool's own.
    QStringList textLinesFor(const Annotation &annotation, const QVariantMap &statistics) const;
    // The points of a finished drawing, from its creation steps (a drag places two, a click or a
    // point one, a traced outline three or more).
    virtual PointCount pointCount() const;
    // Cached in the annotation per image id; computed on first use after a change, and each time
    // on an incomplete image.
    QVariantMap statisticsFor(Annotation &annotation, const Image &image) const;

    // The points the user can grab, in image coordinates; without any, the text box keeps to
    // the shape's points.
    virtual QList<QPointF> handles(const Annotation &annotation) const { return annotation.points; }
    // Moves handle `index` to `point`; `pixelSize` is the image's millimetres per pixel.
    virtual void moveHandle(Annotation &annotation, int index, QPointF point, QPointF pixelSize) const;
    // The shape's outline in canvas pixels, for drawing and hit tests.
    virtual QPainterPath canvasPath(const Annotation &annotation, const QTransform &toCanvas) const;
    // Whether the shape's outline (not its inside) is within `tolerance` canvas pixels of `point`.
    bool nearShape(const Annotation &annotation, const QTransform &toCanvas, QPointF point, double tolerance) const;

    // Draws the annotation on a viewport whose current image it was drawn on, its text box at
    // `box` (textBoxRect's).
    void draw(QPainter &painter, PlanarViewport &viewport, Annotation &annotation, const QRectF &box) const;
    // Its text lines on the viewport's plane image; none on another image.
    QStringList textLinesOn(PlanarViewport &viewport, Annotation &annotation) const;
    // The text box's rectangle in canvas pixels as drawn (empty without lines): where the user
    // put it, else where its group places it on the viewport (placeTextBox).
    QRectF textBoxRect(PlanarViewport &viewport, Annotation &annotation) const;
    // The box of `lines`: at the position the user moved it to, else beside the shape at the first
    // place that lies within `canvas` (unless empty) and meets none of `taken`; where there is no
    // such place, right of the shape level with its top.
    QRectF placeTextBox(const QTransform &toCanvas, const Annotation &annotation, const QStringList &lines,
                        const QList<QRectF> &taken = {}, QSizeF canvas = {}) const;

    // The drawing in progress, if any.
    QString drawingUid() const { return m_drawing; }
    // Ends a drawing in progress, removing it (another tool took the button, Escape).
    void cancelDrawing();

    void mouseDown(ToolEvent &e) override;
    void mouseDrag(ToolEvent &e) override;
    void mouseUp(ToolEvent &e) override;
    bool hover(ToolEvent &e) override;
    bool keyPress(PlanarViewport *viewport, int key) override;
    Qt::CursorShape cursor() const override { return Qt::CrossCursor; }

protected:
    virtual QList<CreationStep> creationSteps() const { return {CreationStep::Drag}; }
    // After the points of a step changed while drawing (Bidirectional derives its short axis).
    virtual void drawingChanged(Annotation &, QPointF /*pixelSize*/) const {}
    // Whether a finished drawing is kept; false removes it (a line of no length, an arrow
    // without text). May fill in the annotation (an arrow's text).
    virtual bool keepDrawing(Annotation &annotation, const QTransform &toCanvas) const;

private:
    void finishDrawing(const QTransform &toCanvas);

    QString m_drawing;               // the annotation being drawn
    QPointer<PlanarViewport> m_drawingViewport;
    int m_step = 0;                  // the creation step in progress
    // The point that follows the pointer: the end of the step's drag or the click's point, which
    // need not be the last (Bidirectional adds its short axis behind its long axis' end).
    int m_following = 0;
    bool m_stepPressed = false;      // the step's button is down
    // A traced outline's spacing grows by this factor, doubled each time the trace is thinned to
    // stay within kMaxAnnotationPoints.
    double m_traceThinning = 1;
};

// The annotation tools: Length, Bidirectional, ArrowAnnotate, CircleROI, EllipticalROI,
// RectangleROI, PlanarFreehandROI, Angle, CobbAngle and Probe.
ToolFactory annotationToolFactory(const QString &name);
// The tools that draw without annotations (DragProbe, Magnify, ReferenceLines) and the volume
// tools' places (VolumeRotateMouseWheel, Crosshairs, TrackballRotate, OrientationMarker).
ToolFactory overlayToolFactory(const QString &name);
// The tools of volume viewports (Crosshairs, VolumeRotateMouseWheel, TrackballRotate,
// OrientationMarker), each in the file named for it.
ToolFactory volumeToolFactory(const QString &name);

// The pixel under an image point: `column`, `row`, and inside the image `value` and `modalityUnit`.
QVariantMap probeStatistics(const Image &image, QPointF point);
// "(column, row)" and, inside the image, "value unit".
QStringList probeTextLines(const QVariantMap &statistics);

} // namespace tavorin::toolkit

Q_DECLARE_METATYPE(tavorin::toolkit::ArrowTextFunction)
Q_DECLARE_METATYPE(tavorin::toolkit::TextLinesFunction)
