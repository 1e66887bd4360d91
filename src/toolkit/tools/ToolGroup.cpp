/*
 * Turns Qt events on viewport elements into calls on tools, and draws annotations and tool
 * overlays back over those viewports. eventFilter() finds the viewport behind an element, then
 * either edits the annotation under the pointer or hands the event to the tool bound to the button
 * and modifiers. A press starts a tool drag (m_dragging) or an annotation edit (m_edit), not both,
 * and the state lasts until the release or the loss of the element. Edits go through the shared
 * AnnotationState, whose signals come back to each group and ask for repaints. Viewports are kept
 * as ids and looked up at each use.
 */
#include "toolkit/tools/ToolGroup.h"

#include "toolkit/rendering/ThreeDViewport.h"

#include "toolkit/Toolkit.h"
#include "toolkit/annotations/RoiStatistics.h"
#include "toolkit/rendering/RenderingEngine.h"
#include "toolkit/rendering/StackViewport.h"
#include "toolkit/rendering/VolumeViewport.h"
#include "toolkit/tools/AnnotationTool.h"

#include <QCursor>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>

#include <map>

namespace tavorin::toolkit {

namespace {

// Owns the groups; erasing or replacing an entry deletes the group and its tools. The map is
// ordered by id, so paintTools() draws groups in id order, later ids on top.
std::map<QString, std::unique_ptr<ToolGroup>> &groups() {
    static std::map<QString, std::unique_ptr<ToolGroup>> map;
    return map;
}

// Only left and right map to a binding; another button gives nullopt and its press is left alone.
// Wheel has no Qt button: the wheel event builds that binding itself.
std::optional<MouseButton> buttonOf(Qt::MouseButton button) {
    if (button == Qt::LeftButton)
        return MouseButton::Primary;
    if (button == Qt::RightButton)
        return MouseButton::Secondary;
    return std::nullopt;
}

// Only the modifiers a binding can name; keypad and the like are ignored.
Qt::KeyboardModifiers relevant(Qt::KeyboardModifiers m) {
    // MouseBinding compares modifiers exactly, so a stray keypad flag would keep Ctrl+left from
    // matching its binding.
    return m & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
}

// Canvas pixels within which a press grabs a handle or a shape's outline.
constexpr double kHandleReach = 6;
constexpr double kShapeReach = 4;

// Accepts null because annotationTool() returns null when the group lacks the tool that made an
// annotation.
bool reacts(const Tool *tool) { return tool && (tool->mode == ToolMode::Active || tool->mode == ToolMode::Passive); }

} // namespace

// Each group listens to the one shared state, so a change made through one group also repaints the
// viewports of the others. The connections have the group as context object and end with it.
ToolGroup::ToolGroup(QString id) : m_id(std::move(id)) {
    AnnotationState &state = AnnotationState::shared();
    // The signals carry only a uid; an annotation no longer in the state gives null and no
    // repaint.
    const auto repaintOf = [this](const QString &uid) {
        if (const AnnotationPtr a = AnnotationState::shared().get(uid))
            repaintImage(a->referencedImageId);
    };
    connect(&state, &AnnotationState::annotationAdded, this, repaintOf);
    connect(&state, &AnnotationState::annotationModified, this, repaintOf);
    connect(&state, &AnnotationState::annotationCompleted, this, repaintOf);
    connect(&state, &AnnotationState::appearanceChanged, this, repaintOf);
    // A removed annotation must leave no trace here: a leftover edit would go on moving it and
    // report it completed at the release. m_highlighted is cleared directly, since there is
    // nothing left to unlight.
    connect(&state, &AnnotationState::annotationRemoved, this, [this](const AnnotationPtr &a) {
        if (m_highlighted == a->uid)
            m_highlighted.clear();
        if (m_edit && m_edit->annotation == a)
            m_edit.reset();
        repaintImage(a->referencedImageId);
    });
    // The selection may span several images, so the empty id repaints the group's planar viewports
    // whatever they show.
    connect(&state, &AnnotationState::selectionChanged, this, [this] { repaintImage({}); });
}

// Replacing a group deletes the old one, so pointers from an earlier create() or get() with this
// id dangle afterwards. The raw pointer is taken before the move empties the unique_ptr.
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

// Adding a tool the group already has succeeds but ignores the new configuration. For a new tool,
// the given entries overwrite equal keys set by its factory and leave its other entries as they
// are.
bool ToolGroup::addTool(const QString &name, const QVariantMap &configuration) {
    if (tool(name))
        return true;
    std::unique_ptr<Tool> t = ToolRegistry::create(name);
    if (!t)
        return false;
    for (auto it = configuration.cbegin(); it != configuration.cend(); ++it)
        t->configuration.insert(it.key(), it.value());
    t->group = this;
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

// Adds to the tool's bindings and takes them from the other tools. If A holds the plain primary
// button and B is activated with it, A loses it but keeps its mode, so toolFor() then finds B
// while A's annotations stay editable.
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
    const bool wasDisabled = t->mode == ToolMode::Disabled;
    t->mode = ToolMode::Active;
    refreshCursor();
    if (wasDisabled) // its annotations and overlays show again
        repaintImage({});
}

// The mode follows from what is left: a tool on primary and wheel loses primary and stays active
// on the wheel, while one on primary alone becomes passive.
void ToolGroup::setToolPassive(const QString &name) {
    Tool *t = tool(name);
    if (!t)
        return;
    // A drawing left half made when its tool loses the button is dropped.
    if (auto *drawing = dynamic_cast<AnnotationTool *>(t))
        drawing->cancelDrawing();
    // Equality covers the modifiers too, so a Shift+primary binding survives.
    t->bindings.removeAll(MouseBinding{MouseButton::Primary, Qt::NoModifier});
    const bool wasDisabled = t->mode == ToolMode::Disabled;
    t->mode = t->bindings.isEmpty() ? ToolMode::Passive : ToolMode::Active;
    refreshCursor();
    if (wasDisabled) // its annotations and overlays show again
        repaintImage({});
}

// The drawing is cancelled before the mode changes, since without bindings the tool would get no
// further press to finish it. The repaint is needed even when the mode was already a drawing one,
// as a dropped drawing may have been on show.
void ToolGroup::setToolEnabled(const QString &name) {
    if (Tool *t = tool(name)) {
        if (auto *drawing = dynamic_cast<AnnotationTool *>(t))
            drawing->cancelDrawing();
        t->bindings.clear();
        t->mode = ToolMode::Enabled;
        refreshCursor();
        repaintImage({});
    }
}

void ToolGroup::setToolDisabled(const QString &name) {
    if (Tool *t = tool(name)) {
        if (auto *drawing = dynamic_cast<AnnotationTool *>(t))
            drawing->cancelDrawing();
        t->bindings.clear();
        t->mode = ToolMode::Disabled;
        refreshCursor();
        repaintImage({});
    }
}

// Searches in the order the tools were added. setToolActive() takes a binding from its other
// holders, so bindings given through it have a single match.
Tool *ToolGroup::toolFor(MouseBinding binding) const {
    for (const auto &t : m_tools)
        if (t->mode == ToolMode::Active && t->bindings.contains(binding))
            return t.get();
    return nullptr;
}

Tool *ToolGroup::primaryTool() const { return toolFor({MouseButton::Primary, Qt::NoModifier}); }

// Records the id even when the engine or viewport cannot be found, but then no event filter or
// signal is attached; calling again once the viewport exists attaches them.
void ToolGroup::addViewport(const QString &viewportId, const QString &renderingEngineId) {
    m_viewports.insert(viewportId, renderingEngineId);
    RenderingEngine *engine = RenderingEngine::get(renderingEngineId);
    Viewport *any = engine ? engine->getViewport(viewportId) : nullptr;
    auto *viewport = dynamic_cast<StackViewport *>(any);
    auto *volume = dynamic_cast<VolumeViewport *>(any);
    QObject *element = viewport ? viewport->element() : volume ? volume->element() : nullptr;
    // The list keeps a second call for the same element from connecting destroyed twice.
    if (element && !m_elements.contains(element)) {
        element->installEventFilter(this);
        m_elements << element;
        connect(element, &QObject::destroyed, this, &ToolGroup::endOrphanedDrag);
    }
    // UniqueConnection keeps a viewport that is added again from notifying the tools twice per
    // change.
    if (viewport)
        connect(viewport, &StackViewport::stackNewImage, this, &ToolGroup::viewportImageChanged, Qt::UniqueConnection);
    if (volume)
        connect(volume, &VolumeViewport::cameraModified, this, &ToolGroup::volumeCameraChanged, Qt::UniqueConnection);
    refreshCursor();
}

// The connection outlives removeViewport(), so the sender counts only while the group still
// resolves its id to this very object. The pointer comparison also rejects a viewport of the same
// id in another engine.
void ToolGroup::viewportImageChanged() {
    auto *viewport = qobject_cast<StackViewport *>(sender());
    if (!viewport || stackViewport(viewport->id()) != viewport)
        return;
    for (const auto &t : m_tools)
        if (t->mode != ToolMode::Disabled)
            t->imageChanged(*viewport);
}

void ToolGroup::volumeCameraChanged() {
    auto *viewport = qobject_cast<VolumeViewport *>(sender());
    if (!viewport || volumeViewport(viewport->id()) != viewport)
        return;
    for (const auto &t : m_tools)
        if (t->mode != ToolMode::Disabled)
            t->cameraChanged(*viewport);
}

// Runs for each watched element that is destroyed. A null m_dragElement is let through, because
// the guarded pointer may already have cleared for the very element that held the drag.
void ToolGroup::endOrphanedDrag(QObject *element) {
    // A widget says so before its guarded pointers clear.
    if (m_dragElement && m_dragElement != element)
        return;
    // m_dragging is cleared before mouseUp(), so the group is free again whatever the tool does.
    // The event has no viewport at all and repeats the last known position, so a tool's mouseUp()
    // must cope with null viewports.
    if (Tool *t = std::exchange(m_dragging, nullptr)) {
        ToolEvent e{nullptr, m_dragLast, m_dragStart, m_dragLast, 0};
        t->mouseUp(e);
    }
    if (m_edit) {
        const AnnotationPtr a = m_edit->annotation;
        m_edit.reset();
        if (m_editMoved)
            AnnotationState::shared().completed(a->uid);
    }
}

// The event filter and signal connections stay attached; lookups by id then fail, so later presses
// and moves on the element are ignored.
void ToolGroup::removeViewport(const QString &viewportId) { m_viewports.remove(viewportId); }

// Resolved anew at each call instead of keeping a pointer, so a caller must expect null once the
// engine is gone.
Viewport *ToolGroup::viewport(const QString &viewportId) const {
    const auto found = m_viewports.constFind(viewportId);
    if (found == m_viewports.constEnd())
        return nullptr;
    RenderingEngine *engine = RenderingEngine::get(*found);
    return engine ? engine->getViewport(viewportId) : nullptr;
}

StackViewport *ToolGroup::stackViewport(const QString &viewportId) const {
    return dynamic_cast<StackViewport *>(viewport(viewportId));
}

VolumeViewport *ToolGroup::volumeViewport(const QString &viewportId) const {
    return dynamic_cast<VolumeViewport *>(viewport(viewportId));
}

// Compares addresses, not just ids, because viewports of different engines may share an id. A
// viewport held by several groups is painted by each of them.
void ToolGroup::paintTools(StackViewport &viewport, QPainter &painter) {
    for (const auto &[id, group] : groups())
        if (group->stackViewport(viewport.id()) == &viewport)
            group->paint(viewport, painter);
}

void ToolGroup::paintTools(VolumeViewport &viewport, QPainter &painter) {
    for (const auto &[id, group] : groups())
        if (group->viewport(viewport.id()) == &viewport)
            group->paint(viewport, painter);
}

// Two passes over the annotations: boxes the user moved claim their place first, then the rest fit
// around them. With A and C unmoved and B moved, the order is B, A, C. Both painting and hit
// testing use this result, so a box is grabbed where it is drawn.
QHash<QString, QRectF> ToolGroup::textBoxRects(PlanarViewport &viewport) const {
    QHash<QString, QRectF> boxes;
    const QList<AnnotationPtr> annotations = AnnotationState::shared().forImage(viewport.planeImageId());
    const QTransform toCanvas = viewport.planeToCanvas();
    QList<QRectF> taken = viewport.textReserved();
    for (const bool moved : {true, false})
        for (const AnnotationPtr &a : annotations) {
            AnnotationTool *t = annotationTool(a->toolName);
            if (!t || t->mode == ToolMode::Disabled || !a->visible || a->textBox.has_value() != moved)
                continue;
            const QRectF box = t->placeTextBox(toCanvas, *a, t->textLinesOn(viewport, *a), taken, viewport.textCanvas());
            // An annotation without a box gets no entry; callers then read an empty rectangle,
            // which contains no point.
            if (box.isEmpty())
                continue;
            boxes.insert(a->uid, box);
            taken << box;
        }
    return boxes;
}

// Annotations are drawn in list order, so the last lies on top, which is why hitTest() walks the
// list backwards. Overlays follow, in the order the tools were added, and cover the annotations.
void ToolGroup::paint(PlanarViewport &viewport, QPainter &painter) {
    const QList<AnnotationPtr> annotations = AnnotationState::shared().forImage(viewport.planeImageId());
    const QHash<QString, QRectF> boxes = textBoxRects(viewport);
    for (const AnnotationPtr &a : annotations) {
        AnnotationTool *t = annotationTool(a->toolName);
        if (t && t->mode != ToolMode::Disabled && a->visible)
            t->draw(painter, viewport, *a, boxes.value(a->uid));
    }
    auto *stack = dynamic_cast<StackViewport *>(&viewport);
    auto *volume = dynamic_cast<VolumeViewport *>(&viewport);
    for (const auto &t : m_tools) {
        if (t->mode == ToolMode::Disabled)
            continue;
        if (stack)
            t->drawOverlay(painter, *stack);
        else if (volume)
            t->drawVolumeOverlay(painter, *volume);
    }
}

// Every viewport of the group showing `imageId`; all of them for an empty id.
void ToolGroup::repaintImage(const QString &imageId) {
    for (const QString &id : m_viewports.keys())
        if (auto *v = dynamic_cast<PlanarViewport *>(viewport(id)); v && (imageId.isEmpty() || v->planeImageId() == imageId))
            v->requestRender();
}

AnnotationTool *ToolGroup::annotationTool(const QString &toolName) const {
    return dynamic_cast<AnnotationTool *>(tool(toolName));
}

// A tool counts as drawing while it has a drawing uid, even between clicks with no button held.
AnnotationTool *ToolGroup::drawingTool() const {
    for (const auto &t : m_tools)
        if (auto *a = dynamic_cast<AnnotationTool *>(t.get()); a && !a->drawingUid().isEmpty())
            return a;
    return nullptr;
}

// Handles are searched across all candidates before any box or outline. The nearest handle wins:
// with one at 5 pixels and another at 3, the limit shrinks from 6 to 5 and then to 3, so the
// second is taken.
std::optional<ToolGroup::Hit> ToolGroup::hitTest(PlanarViewport &viewport, QPointF position) {
    const QList<AnnotationPtr> annotations = AnnotationState::shared().forImage(viewport.planeImageId());
    const QTransform toCanvas = viewport.planeToCanvas();
    // The latest drawn lies on top; handles win over text boxes and outlines anywhere.
    std::optional<Hit> best;
    double bestDistance = kHandleReach;
    for (qsizetype i = annotations.size() - 1; i >= 0; --i) {
        const AnnotationPtr &a = annotations[i];
        AnnotationTool *t = annotationTool(a->toolName);
        if (!reacts(t) || !a->visible || a->locked || !a->complete)
            continue;
        const QList<QPointF> grips = t->handles(*a);
        for (qsizetype h = 0; h < grips.size(); ++h) {
            // Distances are measured after mapping to the canvas, so the reach stays six screen
            // pixels at any zoom.
            const QPointF d = toCanvas.map(grips[h]) - position;
            if (const double dist = std::hypot(d.x(), d.y()); dist <= bestDistance) {
                bestDistance = dist;
                best = Hit{a, Hit::Handle, int(h)};
            }
        }
    }
    if (best)
        return best;
    // Placing the boxes is put off until no handle is hit, as it lays out the text of the whole
    // image.
    const QHash<QString, QRectF> boxes = textBoxRects(viewport);
    for (qsizetype i = annotations.size() - 1; i >= 0; --i) {
        const AnnotationPtr &a = annotations[i];
        AnnotationTool *t = annotationTool(a->toolName);
        if (!reacts(t) || !a->visible || a->locked || !a->complete)
            continue;
        if (boxes.value(a->uid).contains(position))
            return Hit{a, Hit::TextBox, -1};
        if (t->nearShape(*a, toCanvas, position, kShapeReach))
            return Hit{a, Hit::Shape, -1};
    }
    return std::nullopt;
}

// Keeps at most one annotation lit by this group. The early return matters because hovering calls
// this on each move.
void ToolGroup::setHighlighted(const QString &uid) {
    if (uid == m_highlighted)
        return;
    AnnotationState &state = AnnotationState::shared();
    if (!m_highlighted.isEmpty())
        state.setHighlighted(m_highlighted, false);
    m_highlighted = uid;
    if (!uid.isEmpty())
        state.setHighlighted(uid, true);
}

// A miss clears the selection and returns false, so the same press goes on to the bound tool. A
// hit selects the annotation and starts an edit that the following moves carry on.
bool ToolGroup::pressOnAnnotation(PlanarViewport &viewport, QPointF position) {
    AnnotationState &state = AnnotationState::shared();
    const std::optional<Hit> hit = hitTest(viewport, position);
    if (!hit) {
        if (!state.selectedUids().isEmpty())
            state.deselectAll();
        return false;
    }
    state.select(hit->annotation->uid);
    m_edit = hit;
    // Kept in plane coordinates, so differences can be added straight to the annotation's points.
    m_editLast = viewport.planeToCanvas().inverted().map(position);
    m_editMoved = false;
    return true;
}

// Needs m_edit to be set. When the viewport has changed to another image during the drag, the move
// is ignored, since the points belong to the image the annotation refers to.
void ToolGroup::dragAnnotation(PlanarViewport &viewport, QPointF position) {
    const AnnotationPtr a = m_edit->annotation;
    AnnotationTool *t = annotationTool(a->toolName);
    const ImagePtr image = viewport.planeImage();
    if (!t || !image || image->imageId != a->referencedImageId)
        return;
    const QTransform toCanvas = viewport.planeToCanvas();
    const QPointF p = toCanvas.inverted().map(position);
    // At two canvas pixels per image pixel, a pointer move of 10 gives a delta of 5.
    const QPointF delta = p - m_editLast;
    m_editLast = p;
    switch (m_edit->part) {
    case Hit::Handle:
        // The handle is given the pointer's own position, not the delta.
        t->moveHandle(*a, m_edit->handle, p, pixelSize(*image));
        break;
    case Hit::TextBox: {
        // The box keeps its place relative to the pointer: from where it showed, it moves.
        const QRectF box = t->textBoxRect(viewport, *a);
        // Setting textBox turns an automatically placed box into a moved one, which textBoxRects()
        // then places in its first pass.
        a->textBox = toCanvas.inverted().map(box.topLeft()) + delta;
        break;
    }
    case Hit::Shape:
        for (QPointF &point : a->points)
            point += delta;
        // A box the user placed travels with the shape; one without a stored place is laid out
        // again at the next paint.
        if (a->textBox)
            *a->textBox += delta;
        break;
    }
    // Only a drag that reached this point is reported as completed at the release; a mere click
    // just selects.
    m_editMoved = true;
    AnnotationState::shared().modified(a->uid);
}

QStringList ToolGroup::viewportIds() const { return m_viewports.keys(); }

PlanarViewport *ToolGroup::viewportOf(QObject *element) const {
    for (const QString &id : m_viewports.keys())
        if (auto *v = dynamic_cast<PlanarViewport *>(viewport(id)); v && v->element() == element)
            return v;
    return nullptr;
}

// A null viewport is allowed and gives an event whose three viewport pointers are null.
ToolEvent ToolGroup::eventOn(PlanarViewport *viewport, QPointF position, QPointF start, QPointF last, int steps) const {
    ToolEvent e{dynamic_cast<StackViewport *>(viewport), position, start, last, steps, dynamic_cast<VolumeViewport *>(viewport)};
    e.planar = viewport;
    return e;
}


void ToolGroup::setCursor(Qt::CursorShape shape) {
    if (!runtimeSettings().useCursors)
        return;
    // The elements are held as QObject, so the cursor is set through the property that QWidget
    // offers by that name. Destroyed elements read as null and are skipped.
    for (const QPointer<QObject> &element : m_elements)
        if (element)
            element->setProperty("cursor", QVariant::fromValue(QCursor(shape)));
}

void ToolGroup::refreshCursor() {
    const Tool *primary = primaryTool();
    setCursor(primary ? primary->cursor() : Qt::ArrowCursor);
}

// Returning true keeps the event from the element. Presses and wheel steps always pass on, while
// the moves and the release of a gesture on its own element are consumed.
bool ToolGroup::eventFilter(QObject *watched, QEvent *event) {
    switch (event->type()) {
    case QEvent::MouseButtonPress: {
        auto *mouse = static_cast<QMouseEvent *>(event);
        const std::optional<MouseButton> button = buttonOf(mouse->button());
        PlanarViewport *viewport = viewportOf(watched);
        // One gesture at a time: a second button pressed during a drag or an edit starts nothing.
        if (!button || !viewport || m_dragging || m_edit)
            return false;
        // Shift+left gives primary with Shift, which skips annotation editing and goes straight to
        // the tool lookup.
        const MouseBinding binding{*button, relevant(mouse->modifiers())};
        // The plain primary button edits an annotation it lands on, unless a drawing is under way.
        if (binding == MouseBinding{MouseButton::Primary, Qt::NoModifier} && !drawingTool() &&
            pressOnAnnotation(*viewport, mouse->position())) {
            m_dragElement = watched;
            return false; // the host sees the press too: it selects its viewport
        }
        Tool *t = toolFor(binding);
        if (!t)
            return false;
        m_dragging = t;
        m_dragElement = watched;
        // Start and last both begin at the press, so the first drag step is measured from there.
        m_dragStart = m_dragLast = mouse->position();
        ToolEvent e = eventOn(viewport, mouse->position(), m_dragStart, m_dragLast, 0);
        t->mouseDown(e);
        return false; // the host sees the press too: it selects its viewport
    }
    case QEvent::MouseMove: {
        auto *mouse = static_cast<QMouseEvent *>(event);
        PlanarViewport *viewport = viewportOf(watched);
        if (!viewport)
            return false;
        // During an edit, moves on other watched elements are swallowed too, but only the element
        // that was pressed moves the annotation.
        if (m_edit) {
            if (watched == m_dragElement)
                dragAnnotation(*viewport, mouse->position());
            return true;
        }
        if (!m_dragging) {
            // A held button without a drag of ours belongs to a press the group did not take, so
            // it counts neither as hovering nor as drawing.
            if (mouse->buttons() != Qt::NoButton)
                return false;
            ToolEvent e = eventOn(viewport, mouse->position(), mouse->position(), mouse->position(), 0);
            if (AnnotationTool *drawing = drawingTool(); drawing && drawing->hover(e))
                return false;
            const std::optional<Hit> hit = hitTest(*viewport, mouse->position());
            setHighlighted(hit ? hit->annotation->uid : QString());
            return false;
        }
        if (watched != m_dragElement)
            return false;
        // A rendering keeps up with a drag at reduced quality until the button is released (a click
        // without a move renders nothing more).
        if (auto *rendering = dynamic_cast<ThreeDViewport *>(viewport))
            rendering->setInteractive(true);
        ToolEvent e = eventOn(viewport, mouse->position(), m_dragStart, m_dragLast, 0);
        m_dragging->mouseDrag(e);
        // Updated after the call, so the tool sees the previous position in last. A press at x 10
        // with moves to 14 and 20 gives steps of 4 and 6, while the distance from start is 4 and
        // then 10.
        m_dragLast = mouse->position();
        return true;
    }
    case QEvent::MouseButtonRelease: {
        auto *mouse = static_cast<QMouseEvent *>(event);
        if (m_edit && watched == m_dragElement) {
            // Both values are copied before the reset, so listeners to the completion find no edit
            // under way and the annotation stays alive.
            const AnnotationPtr a = m_edit->annotation;
            const bool moved = m_editMoved;
            m_edit.reset();
            if (moved)
                AnnotationState::shared().completed(a->uid);
            return true;
        }
        if (!m_dragging || watched != m_dragElement)
            return false;
        // The viewport may be null here if it was removed from the group during the drag; the tool
        // still gets its release.
        ToolEvent e = eventOn(viewportOf(watched), mouse->position(), m_dragStart, m_dragLast, 0);
        Tool *t = m_dragging;
        m_dragging = nullptr;
        t->mouseUp(e);
        // Looked up again because mouseUp() may have changed the group's viewports.
        if (auto *rendering = dynamic_cast<ThreeDViewport *>(viewportOf(watched)))
            rendering->setInteractive(false);
        return true;
    }
    case QEvent::Leave:
        // The pointer left the image: nothing stays lit without it.
        if (!m_edit && viewportOf(watched))
            setHighlighted({});
        return false;
    case QEvent::MouseButtonDblClick: {
        // The primary tool may answer a double click (an arrow asks for its text anew); then the
        // host does not see it.
        auto *mouse = static_cast<QMouseEvent *>(event);
        PlanarViewport *viewport = viewportOf(watched);
        Tool *t = primaryTool();
        if (!viewport || !t || mouse->button() != Qt::LeftButton)
            return false;
        // Qt sends a double click in place of the second press, so the tool gets no mouseDown()
        // for it. Modifiers are not checked: Shift with a double click also reaches the plain
        // primary tool.
        ToolEvent e = eventOn(viewport, mouse->position(), mouse->position(), mouse->position(), 0);
        return t->doubleClick(e);
    }
    case QEvent::KeyPress: {
        auto *key = static_cast<QKeyEvent *>(event);
        PlanarViewport *viewport = viewportOf(watched);
        if (!viewport)
            return false;
        // Locked annotations are kept. The key is consumed only if something was removed, and
        // otherwise goes to the element without being offered to the tools.
        if (key->key() == Qt::Key_Delete || key->key() == Qt::Key_Backspace) {
            AnnotationState &state = AnnotationState::shared();
            bool removed = false;
            for (const QString &uid : state.selectedUids())
                if (const AnnotationPtr a = state.get(uid); a && !a->locked)
                    removed = state.remove(uid) || removed;
            return removed;
        }
        // Tools are asked in the order they were added, whatever their mode, until one uses the
        // key.
        for (const auto &t : m_tools)
            if (t->keyPress(viewport, key->key()))
                return true;
        return false;
    }
    case QEvent::Wheel: {
        auto *wheel = static_cast<QWheelEvent *>(event);
        PlanarViewport *viewport = viewportOf(watched);
        Tool *t = toolFor({MouseButton::Wheel, relevant(wheel->modifiers())});
        // Qt reports 120 per notch, positive away from the user, hence the sign change: -240 gives
        // 2 and 120 gives -1. The division drops fractions, so 60 gives 0 and the event is passed
        // on without reaching a tool.
        const int steps = -wheel->angleDelta().y() / 120;
        if (!viewport || !t || steps == 0)
            return false;
        ToolEvent e = eventOn(viewport, wheel->position(), wheel->position(), wheel->position(), steps);
        t->wheel(e);
        return false; // the host sees the wheel too: it selects its viewport
    }
    default:
        return false;
    }
}

} // namespace tavorin::toolkit
