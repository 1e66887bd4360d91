#pragma once

#include <QList>
#include <QObject>
#include <QString>

#include <memory>
#include <vector>

namespace tavorin::toolkit {

// A viewport of a rendering engine, known by its id. The kinds (stack, orthographic, 3D)
// derive from it. Owned by its engine; UI thread only.
class Viewport {
public:
    explicit Viewport(QString id) : m_id(std::move(id)) {}
    virtual ~Viewport() = default;
    Viewport(const Viewport &) = delete;

    const QString &id() const { return m_id; }

    // Follows the element's current size; keeps or refits the camera.
    virtual void resizeToElement(bool keepCamera) {}
    // Asks the element to repaint.
    virtual void requestRender() {}

private:
    QString m_id;
};

// A rendering engine: the viewports of one id space. Engines register under their id when
// created; get() finds them until they are destroyed. UI thread only.
class RenderingEngine : public QObject {
    Q_OBJECT

public:
    // Creates and registers an engine (replacing a destroyed one of the same id). The registry
    // owns it; callers look it up again instead of keeping it.
    static RenderingEngine *create(const QString &id);
    // The engine registered under `id`, or null.
    static RenderingEngine *get(const QString &id);

    const QString &id() const { return m_id; }
    bool hasBeenDestroyed() const { return m_destroyed; }
    // Drops every viewport and unregisters the engine; it is deleted later by the event loop.
    void destroy();

    // Takes a viewport; one with the same id is replaced.
    Viewport *enableElement(std::unique_ptr<Viewport> viewport);
    void disableElement(const QString &viewportId);
    Viewport *getViewport(const QString &viewportId) const;
    QList<Viewport *> getViewports() const;
    // Resizes every viewport to its element at once, then renders them all.
    void resize(bool keepCamera);
    void renderViewports();

signals:
    void viewportsChanged();

private:
    explicit RenderingEngine(QString id) : m_id(std::move(id)) {}

    QString m_id;
    bool m_destroyed = false;
    std::vector<std::unique_ptr<Viewport>> m_viewports;
};

} // namespace tavorin::toolkit
