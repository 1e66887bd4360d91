#pragma once

#include <QList>
#include <QPointF>
#include <QString>
#include <QVariantMap>

class QPainter;

#include <functional>
#include <memory>

namespace tavorin::toolkit {

class PlanarViewport;
class StackViewport;
class VolumeViewport;
class ToolGroup;

// The four tool modes: active answers its bindings; passive keeps its annotations editable;
// enabled only draws; disabled neither draws nor reacts.
enum class ToolMode { Active, Passive, Enabled, Disabled };

enum class MouseButton { Primary, Secondary, Wheel };

// A mouse button with an optional modifier key (the modifiers must match exactly).
struct MouseBinding {
    MouseButton button = MouseButton::Primary;
    Qt::KeyboardModifiers modifiers = Qt::NoModifier;
    bool operator==(const MouseBinding &) const = default;
};

// What a tool sees of one mouse event, in canvas pixels of the viewport: a stack viewport, or
// else a volume viewport; `planar` is the one of the two, for the tools that draw on its plane.
struct ToolEvent {
    StackViewport *viewport = nullptr;
    QPointF position;
    QPointF start; // where the drag began
    QPointF last;  // the previous position of the drag
    int wheelSteps = 0; // positive: towards the user (next image, or the slice further away)
    VolumeViewport *volumeViewport = nullptr;
    PlanarViewport *planar = nullptr;
};

// A tool of a tool group: name, mode, bindings and configuration; the manipulation and
// annotation tools derive from it. Owned by its group; UI thread only.
class Tool {
public:
    explicit Tool(QString name) : m_name(std::move(name)) {}
    virtual ~Tool() = default;

    const QString &name() const { return m_name; }
    ToolGroup *group = nullptr; // the group that holds the tool
    ToolMode mode = ToolMode::Passive;
    QList<MouseBinding> bindings;
    QVariantMap configuration;

    virtual void mouseDown(ToolEvent &) {}
    virtual void mouseDrag(ToolEvent &) {}
    virtual void mouseUp(ToolEvent &) {}
    virtual void wheel(ToolEvent &) {}
    // A double click of the primary button; true when the tool used it.
    virtual bool doubleClick(ToolEvent &) { return false; }
    // A move without buttons; true when the tool used it (a drawing in progress follows it).
    virtual bool hover(ToolEvent &) { return false; }
    // A key on a viewport of the group; true when the tool used it (Escape ends a drawing).
    virtual bool keyPress(PlanarViewport *, int /*key*/) { return false; }
    // Draws what the tool shows over `viewport` besides annotations (loupe, probe, lines).
    virtual void drawOverlay(QPainter &, StackViewport &) {}
    // The same over a volume viewport of the group (crosshairs, reference lines).
    virtual void drawVolumeOverlay(QPainter &, VolumeViewport &) {}
    // A viewport of the group shows another image (a scroll, a new stack); for a tool that is not
    // disabled and draws on other viewports from it.
    virtual void imageChanged(StackViewport &) {}
    // The same for a volume viewport whose camera moved (a scroll, a pan, a new plane).
    virtual void cameraChanged(VolumeViewport &) {}
    virtual Qt::CursorShape cursor() const { return Qt::ArrowCursor; }

private:
    QString m_name;
};

using ToolFactory = std::function<std::unique_ptr<Tool>()>;

// Tool kinds by name. UI thread only.
class ToolRegistry {
public:
    static void registerTool(const QString &name, ToolFactory factory);
    static bool isRegistered(const QString &name);
    static std::unique_ptr<Tool> create(const QString &name);
    static QStringList names();
};

// The toolkit's own tool kinds by name, none for a name it does not know; the program registers
// the ones it uses, in its own order.
ToolFactory builtInToolFactory(const QString &name);

// Registers WindowLevel, Pan, Zoom and StackScroll. Idempotent.
void registerManipulationTools();

} // namespace tavorin::toolkit
