#pragma once

#include "toolkit/tools/Tool.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QStringList>

#include <memory>
#include <optional>
#include <vector>

namespace tavorin::toolkit {

// A set of tools driving a set of viewports: it watches the viewports' elements and hands each
// mouse event to the active tool bound to its button and modifiers. Owned by the registry of
// tool groups; UI thread only.
class ToolGroup : public QObject {
    Q_OBJECT

public:
    // Creates and registers a group (replacing one of the same id); get() finds it.
    static ToolGroup *create(const QString &id);
    static ToolGroup *get(const QString &id);
    static void destroy(const QString &id);

    const QString &id() const { return m_id; }

    // Adds a registered tool kind with its configuration (passive). False for an unknown kind.
    bool addTool(const QString &name, const QVariantMap &configuration = {});
    Tool *tool(const QString &name) const;
    QList<Tool *> tools() const;

    // Active with these bindings added to the ones it has.
    void setToolActive(const QString &name, const QList<MouseBinding> &bindings = {});
    // Passive: loses its plain primary binding; a tool with other bindings stays active on them.
    void setToolPassive(const QString &name);
    void setToolEnabled(const QString &name);
    void setToolDisabled(const QString &name);
    // The active tool on the plain primary button, if any.
    Tool *primaryTool() const;
    // The active tool for a button and exact modifiers.
    Tool *toolFor(MouseBinding binding) const;

    void addViewport(const QString &viewportId, const QString &renderingEngineId);
    void removeViewport(const QString &viewportId);
    QStringList viewportIds() const;

    // Shows `shape` over every viewport of the group (when the runtime setting allows cursors).
    void setCursor(Qt::CursorShape shape);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    explicit ToolGroup(QString id) : m_id(std::move(id)) {}
    StackViewport *viewportOf(QObject *element) const;
    void refreshCursor();

    QString m_id;
    std::vector<std::unique_ptr<Tool>> m_tools;
    QHash<QString, QString> m_viewports; // viewport id -> rendering engine id
    QList<QPointer<QObject>> m_elements;
    // The drag in progress.
    Tool *m_dragging = nullptr;
    QPointer<QObject> m_dragElement;
    QPointF m_dragStart;
    QPointF m_dragLast;
};

} // namespace tavorin::toolkit
