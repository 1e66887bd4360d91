#include "toolkit/rendering/StackViewport.h"
#include "toolkit/tools/AnnotationTool.h"

#include <QHash>

#include <cmath>

namespace tavorin::toolkit {

namespace {

QHash<QString, ToolFactory> &factories() {
    static QHash<QString, ToolFactory> map;
    return map;
}

QStringList &order() {
    static QStringList list;
    return list;
}

// Horizontal drag changes the width, vertical the centre, faster for images of a wide range.
class WindowLevelTool : public Tool {
public:
    WindowLevelTool() : Tool(QStringLiteral("WindowLevel")) {}
    void mouseDrag(ToolEvent &e) override {
        StackViewport *v = e.viewport;
        const std::optional<VoiRange> voi = v ? v->voiRange() : std::nullopt;
        if (!voi || !v->currentImage())
            return;
        const Image &image = *v->currentImage();
        const double range = std::abs((image.maxPixelValue - image.minPixelValue) * image.slope);
        const double step = std::max(range / 1024.0, image.pixels.type() == SampleType::Float32 ? range / 1024.0 : 1.0);
        const QPointF d = e.position - e.last;
        StackProperties p = v->properties();
        p.voiRange = VoiRange{voi->center + d.y() * step, std::max(voi->width + d.x() * step, 1e-6)};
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
    }
    Qt::CursorShape cursor() const override { return Qt::OpenHandCursor; }
};

// Dragging up zooms in; about the viewport's centre with `zoomToCenter`, else about the press.
class ZoomTool : public Tool {
public:
    ZoomTool() : Tool(QStringLiteral("Zoom")) {}
    void mouseDrag(ToolEvent &e) override {
        if (!e.viewport)
            return;
        const double dy = e.position.y() - e.last.y();
        const double factor = std::exp(-dy * 0.01);
        const bool toCenter = configuration.value(QStringLiteral("zoomToCenter")).toBool();
        e.viewport->zoomBy(factor, toCenter ? std::nullopt : std::optional<QPointF>(e.start));
    }
    Qt::CursorShape cursor() const override { return Qt::SizeVerCursor; }
};

// One image per wheel step; dragging scrolls one image per `pixelsPerImage` (default 8) pixels.
class StackScrollTool : public Tool {
public:
    StackScrollTool() : Tool(QStringLiteral("StackScroll")) {}
    void wheel(ToolEvent &e) override {
        if (e.viewport && e.wheelSteps != 0)
            e.viewport->scroll(e.wheelSteps);
    }
    void mouseDown(ToolEvent &) override { m_carry = 0; }
    void mouseDrag(ToolEvent &e) override {
        if (!e.viewport)
            return;
        const double perImage = configuration.value(QStringLiteral("pixelsPerImage"), 8).toDouble();
        m_carry += e.position.y() - e.last.y();
        const int steps = int(m_carry / perImage);
        if (steps != 0) {
            m_carry -= steps * perImage;
            e.viewport->scroll(steps);
        }
    }
    Qt::CursorShape cursor() const override { return Qt::SizeVerCursor; }

private:
    double m_carry = 0;
};

} // namespace

void ToolRegistry::registerTool(const QString &name, ToolFactory factory) {
    if (!factories().contains(name))
        order() << name;
    factories().insert(name, std::move(factory));
}

bool ToolRegistry::isRegistered(const QString &name) { return factories().contains(name); }

std::unique_ptr<Tool> ToolRegistry::create(const QString &name) {
    const auto found = factories().constFind(name);
    return found == factories().constEnd() ? nullptr : (*found)();
}

QStringList ToolRegistry::names() { return order(); }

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

void registerManipulationTools() {
    ToolRegistry::registerTool(QStringLiteral("WindowLevel"), [] { return std::make_unique<WindowLevelTool>(); });
    ToolRegistry::registerTool(QStringLiteral("Pan"), [] { return std::make_unique<PanTool>(); });
    ToolRegistry::registerTool(QStringLiteral("Zoom"), [] { return std::make_unique<ZoomTool>(); });
    ToolRegistry::registerTool(QStringLiteral("StackScroll"), [] { return std::make_unique<StackScrollTool>(); });
}

} // namespace tavorin::toolkit
