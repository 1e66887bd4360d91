/*
 * Keeps rendering engines findable by id and lets each own its viewports. An id maps to at most
 * one engine, and an engine holds at most one viewport per id: creating or enabling under a used
 * id first removes the old holder. Viewport changes are announced after the list has been updated,
 * so listeners see the new state.
 */
#include "toolkit/rendering/RenderingEngine.h"

#include "toolkit/loading/Events.h"

#include <QHash>

namespace tavorin::toolkit {

namespace {

QHash<QString, RenderingEngine *> &engines() {
    static QHash<QString, RenderingEngine *> map;
    return map;
}

} // namespace

RenderingEngine *RenderingEngine::create(const QString &id) {
    if (RenderingEngine *old = engines().value(id))
        old->destroy();
    auto *engine = new RenderingEngine(id);
    engines().insert(id, engine);
    return engine;
}

RenderingEngine *RenderingEngine::get(const QString &id) { return engines().value(id); }

// Drops the viewports at once but leaves the engine itself to the event loop, so calls still
// running on it can return. The flag makes a second call do nothing. No viewportsChanged or
// elementDisabled is emitted here.
void RenderingEngine::destroy() {
    if (m_destroyed)
        return;
    m_destroyed = true;
    m_viewports.clear();
    // Removes the entry only while it still points to this engine, so another engine under the
    // same id stays registered.
    if (engines().value(m_id) == this)
        engines().remove(m_id);
    deleteLater();
}

Viewport *RenderingEngine::enableElement(std::unique_ptr<Viewport> viewport) {
    disableElement(viewport->id());
    m_viewports.push_back(std::move(viewport));
    // The parameter is empty after the move, so the pointer is taken from the list. The engine
    // keeps ownership.
    Viewport *enabled = m_viewports.back().get();
    emit viewportsChanged();
    emit Events::shared().elementEnabled(enabled->id(), m_id);
    return enabled;
}

void RenderingEngine::disableElement(const QString &viewportId) {
    const QString id = viewportId; // the caller's text may belong to the viewport removed here
    const auto removed = std::erase_if(m_viewports, [&](const auto &v) { return v->id() == id; });
    if (removed > 0) {
        emit viewportsChanged();
        emit Events::shared().elementDisabled(id, m_id);
    }
}

Viewport *RenderingEngine::getViewport(const QString &viewportId) const {
    for (const auto &v : m_viewports)
        if (v->id() == viewportId)
            return v.get();
    return nullptr;
}

// All viewports take their new size before the first render is requested.
void RenderingEngine::resize(bool keepCamera) {
    for (const auto &v : m_viewports)
        v->resizeToElement(keepCamera);
    renderViewports();
}

void RenderingEngine::renderViewports() {
    for (const auto &v : m_viewports)
        v->requestRender();
}

QList<Viewport *> RenderingEngine::getViewports() const {
    QList<Viewport *> out;
    for (const auto &v : m_viewports)
        out << v.get();
    return out;
}

} // namespace tavorin::toolkit
