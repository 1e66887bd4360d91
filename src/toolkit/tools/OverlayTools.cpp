#include "toolkit/annotations/ReferenceLine.h"
#include "toolkit/rendering/StackViewport.h"
#include "toolkit/rendering/VolumeViewport.h"
#include "toolkit/tools/AnnotationTool.h"
#include "toolkit/tools/CrosshairsTool.h"
#include "toolkit/tools/OrientationMarkerTool.h"
#include "toolkit/tools/ToolGroup.h"
#include "toolkit/tools/TrackballRotateTool.h"
#include "toolkit/tools/VolumeRotateMouseWheelTool.h"

#include <QPainter>
#include <QPainterPath>

namespace tavorin::toolkit {

namespace {

// A tool that shows something at the pointer only while its button is held; nothing is kept. It
// follows the pointer over stack and volume viewports alike (the volume modes' planes).
class HeldTool : public Tool {
public:
    using Tool::Tool;
    void mouseDown(ToolEvent &e) override { follow(e); }
    void mouseDrag(ToolEvent &e) override { follow(e); }
    void mouseUp(ToolEvent &) override {
        if (QPointer<PlanarViewport> v = std::exchange(m_viewport, nullptr))
            v->requestRender();
    }
    void drawOverlay(QPainter &painter, StackViewport &viewport) override { drawHeldOn(painter, viewport); }
    void drawVolumeOverlay(QPainter &painter, VolumeViewport &viewport) override { drawHeldOn(painter, viewport); }
    Qt::CursorShape cursor() const override { return Qt::CrossCursor; }

protected:
    // Draws over the viewport the hold is on, while it shows an image.
    virtual void drawHeld(QPainter &painter, PlanarViewport &viewport, const Image &image) = 0;
    QPointF m_position; // canvas pixels

private:
    void drawHeldOn(QPainter &painter, PlanarViewport &viewport) {
        if (m_viewport != &viewport)
            return;
        if (const ImagePtr image = viewport.planeImage())
            drawHeld(painter, viewport, *image);
    }
    void follow(ToolEvent &e) {
        if (m_viewport && m_viewport != e.planar)
            m_viewport->requestRender();
        m_viewport = e.planar;
        m_position = e.position;
        if (m_viewport)
            m_viewport->requestRender();
    }
    QPointer<PlanarViewport> m_viewport;
};

// The value under the pointer, in the modality unit of the plane shown (HU on a CT, SUV on a
// scaled PT).
class DragProbeTool : public HeldTool {
    static constexpr QPoint kLabelOffset{8, 6}; // canvas pixels from the pointer to the value's corner

public:
    DragProbeTool() : HeldTool(QStringLiteral("DragProbe")) {}

protected:
    void drawHeld(QPainter &painter, PlanarViewport &viewport, const Image &image) override {
        const QPointF point = viewport.planeToCanvas().inverted().map(m_position);
        const QStringList lines = probeTextLines(probeStatistics(image, point));
        const ToolStyle &s = toolStyle();
        painter.save();
        painter.setRenderHint(QPainter::Antialiasing, true);
        painter.setPen(QPen(s.colorHighlighted, s.lineWidth));
        painter.drawEllipse(m_position, 3, 3);
        // Right of and below the pointer, or on the other side where the view's edge would cut it.
        const QSizeF size = labelSize(lines, s.textBoxFontSize);
        const QSizeF room = viewport.textCanvas().isEmpty() ? QSizeF(painter.window().size()) : viewport.textCanvas();
        QPointF at = m_position + QPointF(kLabelOffset.x(), kLabelOffset.y());
        if (at.x() + size.width() > room.width())
            at.setX(m_position.x() - kLabelOffset.x() - size.width());
        if (at.y() + size.height() > room.height())
            at.setY(m_position.y() - kLabelOffset.y() - size.height());
        at = QPointF(std::max(0.0, at.x()), std::max(0.0, at.y()));
        drawLabel(painter, at, lines, s.textBoxFontSize, s.textBoxColorHighlighted);
        painter.restore();
    }
};

// A round loupe showing the image at twice the viewport's zoom.
class MagnifyTool : public HeldTool {
public:
    MagnifyTool() : HeldTool(QStringLiteral("Magnify")) {}

protected:
    // On stack viewports only: the toolbar offers the loupe in no volume mode.
    void drawHeld(QPainter &painter, PlanarViewport &planar, const Image &) override {
        auto *stack = dynamic_cast<StackViewport *>(&planar);
        if (!stack)
            return;
        StackViewport &viewport = *stack;
        const double radius = configuration.value(QStringLiteral("magnifySize"), 120).toDouble() / 2;
        const double factor = configuration.value(QStringLiteral("magnificationLevel"), 2).toDouble();
        painter.save();
        painter.setRenderHint(QPainter::Antialiasing, true);
        QPainterPath lens;
        lens.addEllipse(m_position, radius, radius);
        painter.setClipPath(lens);
        painter.fillPath(lens, viewport.background());
        painter.translate(m_position);
        painter.scale(factor, factor);
        painter.translate(-m_position);
        viewport.paintImage(painter);
        painter.restore();
        painter.save();
        painter.setRenderHint(QPainter::Antialiasing, true);
        painter.setPen(QPen(QColor(255, 255, 255, 180), 2));
        painter.drawEllipse(m_position, radius, radius);
        painter.restore();
    }
};

// On every other stack viewport of the group, the line where the source viewport's image plane
// cuts the image shown there.
class ReferenceLinesTool : public Tool {
public:
    ReferenceLinesTool() : Tool(QStringLiteral("ReferenceLines")) {}
    // The source scrolled: the lines on the other viewports move with it.
    void imageChanged(StackViewport &viewport) override {
        // Only a change on the configured source moves the lines; the viewport that changed shows
        // none itself and is left out below.
        if (!group || viewport.id() != configuration.value(QStringLiteral("sourceViewportId")).toString())
            return;
        for (const QString &id : group->viewportIds())
            if (StackViewport *other = group->stackViewport(id); other && other != &viewport)
                other->requestRender();
    }
    void drawOverlay(QPainter &painter, StackViewport &viewport) override {
        const QString sourceId = configuration.value(QStringLiteral("sourceViewportId")).toString();
        if (!group || sourceId.isEmpty() || viewport.id() == sourceId)
            return;
        StackViewport *source = group->stackViewport(sourceId);
        // The source may have left the group or may show no image yet; in either case nothing is
        // drawn.
        const ImagePtr from = source ? source->currentImage() : nullptr;
        const ImagePtr to = viewport.currentImage();
        if (!from || !to)
            return;
        // The line comes in the pixel coordinates of the image shown here, which is why this
        // viewport's own transform maps it to the canvas. There may be none for a pair of images.
        const std::optional<QLineF> line = referenceLine(*from, *to);
        if (!line)
            return;
        const QTransform toCanvas = viewport.imageToCanvas();
        painter.save();
        painter.setRenderHint(QPainter::Antialiasing, true);
        painter.setPen(QPen(toolStyle().color, toolStyle().lineWidth));
        painter.drawLine(toCanvas.map(*line));
        painter.restore();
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

ToolFactory overlayToolFactory(const QString &name) {
    if (ToolFactory factory = volumeToolFactory(name))
        return factory;
    if (name == QLatin1String("DragProbe"))
        return [] { return std::make_unique<DragProbeTool>(); };
    if (name == QLatin1String("Magnify"))
        return [] { return std::make_unique<MagnifyTool>(); };
    if (name == QLatin1String("ReferenceLines"))
        return [] { return std::make_unique<ReferenceLinesTool>(); };
    return {};
}

} // namespace tavorin::toolkit
