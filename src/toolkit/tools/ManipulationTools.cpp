/*
 * Turns drags and wheel steps into window, pan, zoom and scroll changes, and keeps the registry
 * that makes tools by name. The tools work on whichever of the event's stack or volume viewport is
 * set, mostly from the movement since the last event, so the changes add up over a drag.
 * Registered factories live in a map with a separate list for their order; builtInToolFactory
 * doesn't consult either and picks from the built-in tools directly.
 */
#include "toolkit/rendering/StackViewport.h"
#include "toolkit/rendering/VolumeViewport.h"
#include "toolkit/tools/AnnotationTool.h"

#include <QHash>

#include <cmath>

namespace tavorin::toolkit {

namespace {

// Built on first use, so a registration during static initialisation elsewhere still finds a ready
// map.
QHash<QString, ToolFactory> &factories() {
    static QHash<QString, ToolFactory> map;
    return map;
}

// QHash keeps no order, so the names are also listed here as first registered.
QStringList &order() {
    static QStringList list;
    return list;
}

// The window after a drag by `d` pixels over values spanning `range`: a step per pixel of a
// 1024th of the range, at least one value for whole-numbered images.
VoiRange draggedWindow(const VoiRange &voi, QPointF d, double range, bool floatValues) {
    // A range of 4096 gives a step of 4, and 255 gives 1 for whole numbers but about 0.25 for
    // floats.
    const double step = std::max(range / 1024.0, floatValues ? range / 1024.0 : 1.0);
    // At a step of 4, a drag by (10, -5) turns centre 40 and width 400 into 20 and 440. The lower
    // bound keeps the width above zero however far left the drag goes.
    return {voi.center + d.y() * step, std::max(voi.width + d.x() * step, 1e-6), voi.exact};
}

// Horizontal drag changes the width, vertical the centre, faster for images of a wide range.
// On a volume viewport it sets the base volume's window.
class WindowLevelTool : public Tool {
public:
    WindowLevelTool() : Tool(QStringLiteral("WindowLevel")) {}
    void mouseDrag(ToolEvent &e) override {
        const QPointF d = e.position - e.last;
        if (VolumeViewport *v = e.volumeViewport) {
            const std::optional<VoiRange> voi = v->voiRange();
            if (!voi || v->volumes().empty())
                return;
            // Before any slice has loaded the window's own width stands for the range.
            const auto values = v->valueRange();
            const double range = values ? values->second - values->first : voi->width;
            const bool floats = v->volumes().front().volume->type() == SampleType::Float32;
            // Changing a copy of the current properties leaves the settings other than the window
            // as they were.
            VolumeProperties p = v->properties();
            p.voiRange = draggedWindow(*voi, d, range, floats);
            v->setProperties(p);
            return;
        }
        StackViewport *v = e.viewport;
        // A null viewport ends up without a window too, so the check below returns before it is
        // dereferenced.
        const std::optional<VoiRange> voi = v ? v->voiRange() : std::nullopt;
        if (!voi || !v->currentImage())
            return;
        const Image &image = *v->currentImage();
        // A negative slope swaps the ends, hence the absolute value; an intercept would cancel out
        // in the difference.
        const double range = std::abs((image.maxPixelValue - image.minPixelValue) * image.slope);
        StackProperties p = v->properties();
        p.voiRange = draggedWindow(*voi, d, range, isFloat(image.pixels.type()));
        v->setProperties(p);
    }
    Qt::CursorShape cursor() const override { return Qt::SizeAllCursor; }
};

class PanTool : public Tool {
public:
    PanTool() : Tool(QStringLiteral("Pan")) {}
    void mouseDrag(ToolEvent &e) override {
        if (e.viewport)
            e.viewport->panBy(e.position - e.last);
        else if (e.volumeViewport)
            e.volumeViewport->panBy(e.position - e.last);
    }
    Qt::CursorShape cursor() const override { return Qt::OpenHandCursor; }
};

// Dragging up zooms in; about the viewport's centre with `zoomToCenter`, else about the press.
class ZoomTool : public Tool {
public:
    ZoomTool() : Tool(QStringLiteral("Zoom")) {}
    void mouseDrag(ToolEvent &e) override {
        const double dy = e.position.y() - e.last.y();
        // Exponential, so steps multiply: 10 pixels up give about 1.105 whether in one event or
        // ten, and dragging back down restores the zoom.
        const double factor = std::exp(-dy * 0.01);
        const bool toCenter = configuration.value(QStringLiteral("zoomToCenter")).toBool();
        const std::optional<QPointF> around = toCenter ? std::nullopt : std::optional<QPointF>(e.start);
        if (e.viewport)
            e.viewport->zoomBy(factor, around);
        else if (e.volumeViewport)
            e.volumeViewport->zoomBy(factor, around);
    }
    Qt::CursorShape cursor() const override { return Qt::SizeVerCursor; }
};

// One image per wheel step; dragging scrolls one image per `pixelsPerImage` (default 8) pixels.
class StackScrollTool : public Tool {
public:
    StackScrollTool() : Tool(QStringLiteral("StackScroll")) {}
    void wheel(ToolEvent &e) override { scroll(e, e.wheelSteps); }
    // Pixels left over from the last drag must not count towards this one.
    void mouseDown(ToolEvent &) override { m_carry = 0; }
    void mouseDrag(ToolEvent &e) override {
        const double perImage = configuration.value(QStringLiteral("pixelsPerImage"), 8).toDouble();
        m_carry += e.position.y() - e.last.y();
        // Truncation towards zero treats both directions alike, and the remainder waits for the
        // next event: at 8 pixels per image, two moves of 5 make 10, which scrolls one image and
        // carries 2.
        const int steps = int(m_carry / perImage);
        if (steps != 0) {
            m_carry -= steps * perImage;
            scroll(e, steps);
        }
    }
    Qt::CursorShape cursor() const override { return Qt::SizeVerCursor; }

private:
    static void scroll(ToolEvent &e, int steps) {
        if (steps == 0)
            return;
        if (e.viewport)
            e.viewport->scroll(steps);
        else if (e.volumeViewport)
            e.volumeViewport->scroll(steps);
    }
    double m_carry = 0;
};

} // namespace

// Registering a name again replaces its factory but keeps its place in the list; the check has to
// come before the insert, or no name would be listed.
void ToolRegistry::registerTool(const QString &name, ToolFactory factory) {
    if (!factories().contains(name))
        order() << name;
    factories().insert(name, std::move(factory));
}

bool ToolRegistry::isRegistered(const QString &name) { return factories().contains(name); }

// Each call makes a new tool; an unregistered name gives null.
std::unique_ptr<Tool> ToolRegistry::create(const QString &name) {
    const auto found = factories().constFind(name);
    return found == factories().constEnd() ? nullptr : (*found)();
}

QStringList ToolRegistry::names() { return order(); }

// The four tools above win over equal names further down the chain. An unknown name ends in an
// empty factory, so test the result before calling it.
ToolFactory builtInToolFactory(const QString &name) {
    if (name == QLatin1String("WindowLevel"))
        return [] { return std::make_unique<WindowLevelTool>(); };
    if (name == QLatin1String("Pan"))
        return [] { return std::make_unique<PanTool>(); };
    if (name == QLatin1String("Zoom"))
        return [] { return std::make_unique<ZoomTool>(); };
    if (name == QLatin1String("StackScroll"))
        return [] { return std::make_unique<StackScrollTool>(); };
    if (ToolFactory factory = annotationToolFactory(name))
        return factory;
    return overlayToolFactory(name);
}

// Registers just the four tools defined here. They are also listed in builtInToolFactory, so a new
// one has to be added in both places.
void registerManipulationTools() {
    ToolRegistry::registerTool(QStringLiteral("WindowLevel"), [] { return std::make_unique<WindowLevelTool>(); });
    ToolRegistry::registerTool(QStringLiteral("Pan"), [] { return std::make_unique<PanTool>(); });
    ToolRegistry::registerTool(QStringLiteral("Zoom"), [] { return std::make_unique<ZoomTool>(); });
    ToolRegistry::registerTool(QStringLiteral("StackScroll"), [] { return std::make_unique<StackScrollTool>(); });
}

} // namespace tavorin::toolkit
