#include "toolkit/tools/ToolGroup.h"

#include "toolkit/Toolkit.h"
#include "toolkit/rendering/RenderingEngine.h"
#include "toolkit/rendering/StackViewport.h"

#include <QCursor>
#include <QMouseEvent>
#include <QWheelEvent>

#include <map>

namespace tavorin::toolkit {

namespace {

std::map<QString, std::unique_ptr<ToolGroup>> &groups() {
    static std::map<QString, std::unique_ptr<ToolGroup>> map;
    return map;
}

std::optional<MouseButton> buttonOf(Qt::MouseButton button) {
    if (button == Qt::LeftButton)
        return MouseButton::Primary;
    if (button == Qt::RightButton)
        return MouseButton::Secondary;
    return std::nullopt;
}

// Only the modifiers a binding can name; keypad and the like are ignored.
Qt::KeyboardModifiers relevant(Qt::KeyboardModifiers m) {
    return m & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
}

} // namespace

ToolGroup *ToolGroup::create(const QString &id) {
    auto group = std::unique_ptr<ToolGroup>(new ToolGroup(id));
    ToolGroup *raw = group.get();
    groups()[id] = std::move(group);
    return raw;
}

ToolGroup *ToolGroup::get(const QString &id) {
    const auto found = groups().find(id);
    return found == groups().end() ? nullptr : found->second.get();
}

void ToolGroup::destroy(const QString &id) { groups().erase(id); }

bool ToolGroup::addTool(const QString &name, const QVariantMap &configuration) {
    if (tool(name))
        return true;
    std::unique_ptr<Tool> t = ToolRegistry::create(name);
    if (!t)
        return false;
    for (auto it = configuration.cbegin(); it != configuration.cend(); ++it)
        t->configuration.insert(it.key(), it.value());
    m_tools.push_back(std::move(t));
    return true;
}

Tool *ToolGroup::tool(const QString &name) const {
    for (const auto &t : m_tools)
        if (t->name() == name)
            return t.get();
    return nullptr;
}

QList<Tool *> ToolGroup::tools() const {
    QList<Tool *> list;
    for (const auto &t : m_tools)
        list << t.get();
    return list;
}

void ToolGroup::setToolActive(const QString &name, const QList<MouseBinding> &bindings) {
    Tool *t = tool(name);
    if (!t)
        return;
    // A binding belongs to one tool: whoever held it gives it up.
    for (const auto &other : m_tools) {
        if (other.get() == t)
            continue;
        for (const MouseBinding &b : bindings)
            other->bindings.removeAll(b);
    }
    for (const MouseBinding &b : bindings)
        if (!t->bindings.contains(b))
            t->bindings << b;
    t->mode = ToolMode::Active;
    refreshCursor();
}

void ToolGroup::setToolPassive(const QString &name) {
    Tool *t = tool(name);
    if (!t)
        return;
    t->bindings.removeAll(MouseBinding{MouseButton::Primary, Qt::NoModifier});
    t->mode = t->bindings.isEmpty() ? ToolMode::Passive : ToolMode::Active;
    refreshCursor();
}

void ToolGroup::setToolEnabled(const QString &name) {
    if (Tool *t = tool(name)) {
        t->bindings.clear();
        t->mode = ToolMode::Enabled;
        refreshCursor();
    }
}

void ToolGroup::setToolDisabled(const QString &name) {
    if (Tool *t = tool(name)) {
        t->bindings.clear();
        t->mode = ToolMode::Disabled;
        refreshCursor();
    }
}

Tool *ToolGroup::toolFor(MouseBinding binding) const {
    for (const auto &t : m_tools)
        if (t->mode == ToolMode::Active && t->bindings.contains(binding))
            return t.get();
    return nullptr;
}

Tool *ToolGroup::primaryTool() const { return toolFor({MouseButton::Primary, Qt::NoModifier}); }

void ToolGroup::addViewport(const QString &viewportId, const QString &renderingEngineId) {
    m_viewports.insert(viewportId, renderingEngineId);
    RenderingEngine *engine = RenderingEngine::get(renderingEngineId);
    auto *viewport = engine ? dynamic_cast<StackViewport *>(engine->getViewport(viewportId)) : nullptr;
    if (viewport && viewport->element() && !m_elements.contains(viewport->element())) {
        viewport->element()->installEventFilter(this);
        m_elements << viewport->element();
    }
    refreshCursor();
}

void ToolGroup::removeViewport(const QString &viewportId) { m_viewports.remove(viewportId); }

QStringList ToolGroup::viewportIds() const { return m_viewports.keys(); }

StackViewport *ToolGroup::viewportOf(QObject *element) const {
    for (auto it = m_viewports.cbegin(); it != m_viewports.cend(); ++it) {
        RenderingEngine *engine = RenderingEngine::get(it.value());
        if (!engine)
            continue;
        auto *viewport = dynamic_cast<StackViewport *>(engine->getViewport(it.key()));
        if (viewport && viewport->element() == element)
            return viewport;
    }
    return nullptr;
}

void ToolGroup::setCursor(Qt::CursorShape shape) {
    if (!runtimeSettings().useCursors)
        return;
    for (const QPointer<QObject> &element : m_elements)
        if (element)
            element->setProperty("cursor", QVariant::fromValue(QCursor(shape)));
}

void ToolGroup::refreshCursor() {
    const Tool *primary = primaryTool();
    setCursor(primary ? primary->cursor() : Qt::ArrowCursor);
}

bool ToolGroup::eventFilter(QObject *watched, QEvent *event) {
    switch (event->type()) {
    case QEvent::MouseButtonPress: {
        auto *mouse = static_cast<QMouseEvent *>(event);
        const std::optional<MouseButton> button = buttonOf(mouse->button());
        StackViewport *viewport = viewportOf(watched);
        if (!button || !viewport || m_dragging)
            return false;
        Tool *t = toolFor({*button, relevant(mouse->modifiers())});
        if (!t)
            return false;
        m_dragging = t;
        m_dragElement = watched;
        m_dragStart = m_dragLast = mouse->position();
        ToolEvent e{viewport, mouse->position(), m_dragStart, m_dragLast, 0};
        t->mouseDown(e);
        return false; // the host sees the press too: it selects its viewport
    }
    case QEvent::MouseMove: {
        auto *mouse = static_cast<QMouseEvent *>(event);
        StackViewport *viewport = viewportOf(watched);
        if (!m_dragging || watched != m_dragElement || !viewport)
            return false;
        ToolEvent e{viewport, mouse->position(), m_dragStart, m_dragLast, 0};
        m_dragging->mouseDrag(e);
        m_dragLast = mouse->position();
        return true;
    }
    case QEvent::MouseButtonRelease: {
        auto *mouse = static_cast<QMouseEvent *>(event);
        if (!m_dragging || watched != m_dragElement)
            return false;
        ToolEvent e{viewportOf(watched), mouse->position(), m_dragStart, m_dragLast, 0};
        Tool *t = m_dragging;
        m_dragging = nullptr;
        t->mouseUp(e);
        return true;
    }
    case QEvent::Wheel: {
        auto *wheel = static_cast<QWheelEvent *>(event);
        StackViewport *viewport = viewportOf(watched);
        Tool *t = toolFor({MouseButton::Wheel, relevant(wheel->modifiers())});
        const int steps = -wheel->angleDelta().y() / 120;
        if (!viewport || !t || steps == 0)
            return false;
        ToolEvent e{viewport, wheel->position(), wheel->position(), wheel->position(), steps};
        t->wheel(e);
        return false; // the host sees the wheel too: it selects its viewport
    }
    default:
        return false;
    }
}

} // namespace tavorin::toolkit
