#pragma once

#include "toolkit/annotations/Annotation.h"
#include "toolkit/tools/Tool.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QStringList>

#include <memory>
#include <optional>
#include <vector>

class QPainter;

namespace tavorin::toolkit {

class AnnotationTool;
class PlanarViewport;
class Viewport;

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

    StackViewport *stackViewport(const QString &viewportId) const;
    VolumeViewport *volumeViewport(const QString &viewportId) const;
    // Draws, over a viewport, the annotations on its image of the group's tools that are not
    // disabled, then the tools' overlays. Called by the viewport's paint().
    static void paintTools(StackViewport &viewport, QPainter &painter);
    // The tools' overlays over a volume viewport of a group. Called by the viewport's paint().
    static void paintTools(VolumeViewport &viewport, QPainter &painter);
    // The text boxes of the annotations drawn on the viewport's image, by uid, in canvas pixels:
    // the ones the user moved where they were put, then the others in drawing order, each clear
    // of the boxes before it and of the viewport's reserved areas where there is room.
    QHash<QString, QRectF> textBoxRects(PlanarViewport &viewport) const;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    explicit ToolGroup(QString id);
    PlanarViewport *viewportOf(QObject *element) const;
    // A tool event on the viewport, with its stack or volume viewport filled in.
    ToolEvent eventOn(PlanarViewport *viewport, QPointF position, QPointF start, QPointF last, int steps) const;
    // The group's viewport of this id, of any kind.
    Viewport *viewport(const QString &viewportId) const;
    void refreshCursor();
    void paint(PlanarViewport &viewport, QPainter &painter);
    void repaintImage(const QString &imageId);
    // A viewport of the group (the sender) shows another image.
    void viewportImageChanged();
    // A volume viewport of the group (the sender) moved its camera.
    void volumeCameraChanged();
    // An element went away: a drag held on it gets no release, so it ends here as a release
    // would end it (else the group waits for that release and answers no press).
    void endOrphanedDrag(QObject *element);

    // What a press at `position` grabs of the annotations on the viewport's image: a handle, the
    // text box or the shape, of an annotation tool that is active or passive.
    struct Hit {
        AnnotationPtr annotation;
        enum Part { Handle, TextBox, Shape } part = Shape;
        int handle = -1;
    };
    std::optional<Hit> hitTest(PlanarViewport &viewport, QPointF position);
    AnnotationTool *annotationTool(const QString &toolName) const;
    AnnotationTool *drawingTool() const;
    void setHighlighted(const QString &uid);
    bool pressOnAnnotation(PlanarViewport &viewport, QPointF position);
    void dragAnnotation(PlanarViewport &viewport, QPointF position);

    QString m_id;
    std::vector<std::unique_ptr<Tool>> m_tools;
    QHash<QString, QString> m_viewports; // viewport id -> rendering engine id
    QList<QPointer<QObject>> m_elements;
    // The drag in progress.
    Tool *m_dragging = nullptr;
    QPointer<QObject> m_dragElement;
    QPointF m_dragStart;
    QPointF m_dragLast;
    // The annotation edit in progress: what was grabbed and where the pointer was.
    std::optional<Hit> m_edit;
    QPointF m_editLast; // image coordinates
    bool m_editMoved = false;
    QString m_highlighted;
};

} // namespace tavorin::toolkit
