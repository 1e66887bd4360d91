/*
 * Builds a fixed set of toolkit tool groups from tables and afterwards changes which tool answers
 * the primary mouse button. The entry lists feed three users: init, which fills the groups from
 * them, the membership test behind most state changes, and createConfiguredTool. Once init has
 * connected to the toolkit's elementEnabled event, a viewport enabled later is looked up in the
 * grid and added to the group its item names. init has to run before the calls that go through
 * getToolGroup, which throws for a group that was not created.
 */
#include "toolservices/ToolGroupService.h"

#include "app/Async.h"
#include "app/Errors.h"
#include "app/Log.h"
#include "imaging/ImagingEngineService.h"
#include "imaging/ViewportGridService.h"
#include "toolkit/loading/Events.h"
#include "toolkit/tools/AnnotationTool.h"
#include "toolkit/tools/ToolGroup.h"
#include "toolkit/tools/ToolStyle.h"
#include "toolservices/AnnotationTexts.h"

namespace tavorin {

namespace {

using toolkit::MouseBinding;
using toolkit::MouseButton;

// WindowLevel and Pan both start on the primary button and are told apart by the Ctrl modifier
// alone, so the modifier is part of each binding.
const MouseBinding kPrimary{MouseButton::Primary, Qt::NoModifier};
const MouseBinding kCtrlPrimary{MouseButton::Primary, Qt::ControlModifier};
const MouseBinding kSecondary{MouseButton::Secondary, Qt::NoModifier};
const MouseBinding kWheel{MouseButton::Wheel, Qt::NoModifier};

// The program's text lines for a tool, as a configuration value.
QVariant textLines(QStringList (*lines)(const QVariantMap &)) {
    // The lambda copies a plain function pointer, so the stored value refers to nothing that could
    // go out of scope. The text depends on the statistics only; the annotation is ignored.
    return QVariant::fromValue(toolkit::TextLinesFunction([lines](const toolkit::Annotation &, const QVariantMap &stats) { return lines(stats); }));
}

// A new arrow, and an arrow double-clicked while ArrowAnnotate is the primary tool, get " " at
// once: no prompt; the measurement's remark becomes its label later.
QVariant arrowText() {
    return QVariant::fromValue(toolkit::ArrowTextFunction([](const toolkit::Annotation &) { return QStringLiteral(" "); }));
}

// Returns a fresh list on each call, so toolEntriesForGroup can append to it without affecting
// other groups. The four active tools each hold a different binding. The bindings of a passive
// entry stay empty because init passes none for that state.
QList<ToolGroupEntry> sharedEntries() {
    const QVariantMap zoom{{"zoomToCenter", true}};
    const QVariantMap freehand{{"calculateStats", true},
                               {"interpolation", QVariantMap{{"knotsRatioPercentageOnAdd", 111},
                                                             {"interpolateOnAdd", false},
                                                             {"interpolateOnEdit", true}}}};
    return {
        {"WindowLevel", "active", {}, {kPrimary}},
        {"StackScroll", "active", {}, {kWheel}},
        {"Length", "passive", {{"getTextLines", textLines(lengthTextLines)}}, {}},
        {"Bidirectional", "passive", {{"getTextLines", textLines(bidirectionalTextLines)}}, {}},
        {"ArrowAnnotate", "passive", {{"getTextCallback", arrowText()}, {"changeTextCallback", arrowText()}}, {}},
        {"EllipticalROI", "passive", {{"getTextLines", textLines(ellipseTextLines)}}, {}},
        {"RectangleROI", "passive", {{"getTextLines", textLines(rectangleTextLines)}}, {}},
        {"Angle", "passive", {}, {}},
        {"Probe", "passive", {}, {}},
        {"Zoom", "active", zoom, {kSecondary}},
        {"Magnify", "passive", {}, {}},
        {"Pan", "active", {}, {kCtrlPrimary}},
        {"CircleROI", "passive", {}, {}},
        {"CobbAngle", "passive", {}, {}},
        {"DragProbe", "passive", {}, {}},
        {"PlanarFreehandROI", "passive", freehand, {}},
    };
}

} // namespace

// The instance is created on first use and never deleted, so the reference stays valid even while
// static objects are being destroyed at exit.
ToolGroupService &ToolGroupService::shared() {
    static ToolGroupService *instance = new ToolGroupService;
    return *instance;
}

// An unknown id yields an empty list, which makes hasToolInGroup false for whatever tool is asked
// about.
QList<ToolGroupEntry> ToolGroupService::toolEntriesForGroup(const QString &groupId) {
    if (groupId == QLatin1String("normal"))
        return sharedEntries() << ToolGroupEntry{"ReferenceLines", "disable", {}, {}};
    if (groupId == QLatin1String("fusion"))
        return sharedEntries();
    if (groupId == QLatin1String("mpr"))
        return sharedEntries()
               << ToolGroupEntry{"Crosshairs", "disable",
                                 {{"disableOnPassive", true}, {"autoPan", QVariantMap{{"enabled", false}, {"panSize", 10}}}},
                                 {}}
               << ToolGroupEntry{"TrackballRotate", "passive", {}, {}};
    if (groupId == QLatin1String("mip"))
        return {{"VolumeRotateMouseWheel", "active", {{"rotateIncrementDegrees", 10}}, {kWheel}}};
    if (groupId == QLatin1String("3d"))
        return {{"Zoom", "active", {{"zoomToCenter", true}}, {kSecondary}},
                {"Pan", "active", {}, {kCtrlPrimary}},
                {"TrackballRotate", "passive", {}, {}},
                {"OrientationMarker", "active", {{"orientationWidget", QVariantMap{{"viewportCorner", "TOP_LEFT"}}}}, {}}};
    return {};
}

// ThreeD leaves the switch and shares the final return with any value outside the enumerators.
// Leaving out a default label lets the compiler warn when a new mode is not handled.
QStringList ToolGroupService::groupIdsForMode(ViewportMode mode) {
    switch (mode) {
    case ViewportMode::Default: return {"normal"};
    case ViewportMode::Fusion: return {"fusion", "mip"};
    case ViewportMode::Mpr: return {"mpr"};
    case ViewportMode::ThreeD: break;
    }
    return {"3d"};
}

// init registers exactly these names before it fills the groups, so a tool added to an entry list
// has to be added here too.
QStringList ToolGroupService::registeredToolNames() {
    return {"ReferenceLines", "VolumeRotateMouseWheel", "WindowLevel", "Length", "Bidirectional", "ArrowAnnotate",
            "CircleROI", "EllipticalROI", "RectangleROI", "PlanarFreehandROI", "Angle", "CobbAngle", "DragProbe",
            "Probe", "Zoom", "Magnify", "Pan", "StackScroll", "Crosshairs", "TrackballRotate", "OrientationMarker"};
}

QVariantMap ToolGroupService::annotationStyle() {
    return {{"color", "rgba(255, 112, 112, 1)"},         {"colorHighlighted", "rgb(26,57,255)"},
            {"colorLocked", "rgb(220,223,232)"},         {"colorSelected", "rgb(26,57,255)"},
            {"textBoxColor", "rgba(255, 112, 112, 1)"},  {"textBoxColorHighlighted", "rgb(26,57,255)"},
            {"textBoxColorLocked", "rgb(220,223,232)"},  {"textBoxColorSelected", "rgb(26,57,255)"},
            {"textBoxFontSize", "14px"},                 {"lineWidth", "2"}};
}

// Entries are laid over the configuration the new tool already has, so keys they don't mention
// keep their values. A kind missing from "normal", such as TrackballRotate, is returned just as
// its factory made it. The caller owns the result.
std::unique_ptr<toolkit::Tool> ToolGroupService::createConfiguredTool(const QString &toolName) {
    const toolkit::ToolFactory factory = toolkit::builtInToolFactory(toolName);
    if (!factory)
        return nullptr;
    std::unique_ptr<toolkit::Tool> tool = factory();
    for (const ToolGroupEntry &entry : toolEntriesForGroup(QStringLiteral("normal")))
        if (entry.toolName == toolName)
            for (auto it = entry.toolConfiguration.cbegin(); it != entry.toolConfiguration.cend(); ++it)
                tool->configuration.insert(it.key(), it.value());
    return tool;
}

QCoro::Task<> ToolGroupService::init() {
    if (m_initialised)
        co_return;
    // Set before the work starts, so a repeated call neither recreates the groups nor connects to
    // the event a second time.
    m_initialised = true;
    QVariantMap style = toolkit::defaultToolStyle();
    const QVariantMap ours = annotationStyle();
    // insert replaces a value under the same key; default style keys that annotationStyle doesn't
    // name survive the merge.
    for (auto it = ours.cbegin(); it != ours.cend(); ++it)
        style.insert(it.key(), it.value());
    toolkit::setDefaultToolStyle(style);
    for (const QString &name : registeredToolNames())
        toolkit::ToolRegistry::registerTool(name, toolkit::builtInToolFactory(name));
    // These ids must match the ones toolEntriesForGroup and groupIdsForMode use: an id missing
    // here makes getToolGroup throw.
    for (const QString id : {"normal", "fusion", "mip", "mpr", "3d"}) {
        toolkit::ToolGroup *group = toolkit::ToolGroup::create(id);
        for (const ToolGroupEntry &entry : toolEntriesForGroup(id)) {
            // A tool the toolkit did not add gets no state. It still counts as a member for
            // hasToolInGroup, which reads the list and not the group.
            if (!group->addTool(entry.toolName, entry.toolConfiguration))
                continue;
            // "disable" has no branch of its own: it and any unrecognised state word end in the
            // last else.
            if (entry.state == QLatin1String("active"))
                group->setToolActive(entry.toolName, entry.toolBindingsOption);
            else if (entry.state == QLatin1String("passive"))
                group->setToolPassive(entry.toolName);
            else if (entry.state == QLatin1String("enable"))
                group->setToolEnabled(entry.toolName);
            else
                group->setToolDisabled(entry.toolName);
        }
    }
    // Connected after the groups exist, because the handler looks its group up and would throw
    // without it.
    connect(&toolkit::Events::shared(), &toolkit::Events::elementEnabled, this,
            guarded([this](const QString &viewportId, const QString &) { onElementEnabled(viewportId); }));
    co_return;
}

// The id prefix only decides whether the viewport belongs to this program's modes. The group
// itself comes from the grid item, and a viewport the grid doesn't know is left alone.
void ToolGroupService::onElementEnabled(const QString &viewportId) {
    const bool ours = viewportId.startsWith(QLatin1String("default")) || viewportId.startsWith(QLatin1String("fusion")) ||
                      viewportId.startsWith(QLatin1String("mpr")) || viewportId.startsWith(QLatin1String("threeD"));
    if (!ours)
        return;
    const ViewportItemPtr item = ViewportGridService::shared().getViewport(viewportId);
    if (!item)
        return;
    addToolGroupToViewport(item->toolGroupId, item->id());
}

bool ToolGroupService::hasToolInGroup(const QString &groupId, const QString &toolName) const {
    for (const ToolGroupEntry &entry : toolEntriesForGroup(groupId))
        if (entry.toolName == toolName)
            return true;
    return false;
}

// Never returns null, which is why callers use the result without a check.
toolkit::ToolGroup *ToolGroupService::getToolGroup(const QString &groupId) const {
    toolkit::ToolGroup *group = toolkit::ToolGroup::get(groupId);
    if (!group)
        // English: "the current tool group is not found; see whether init registered the toolGroup"
        throw ToolGroupError("找不到当前的工具组,请查看init方法有无正确注册toolGroup:" + groupId.toStdString());
    return group;
}

// The list is consulted first, so an unknown group gives false here instead of the exception from
// getToolGroup. setToolPassive and setToolDisabled work the same way.
bool ToolGroupService::setToolEnabled(const QString &groupId, const QString &toolName) {
    if (!hasToolInGroup(groupId, toolName))
        return false;
    getToolGroup(groupId)->setToolEnabled(toolName);
    return true;
}

bool ToolGroupService::setToolActive(const QString &groupId, const QString &toolName,
                                     const QList<toolkit::MouseBinding> &bindings) {
    getToolGroup(groupId)->setToolActive(toolName, bindings);
    return true;
}

bool ToolGroupService::setToolPassive(const QString &groupId, const QString &toolName) {
    if (!hasToolInGroup(groupId, toolName))
        return false;
    getToolGroup(groupId)->setToolPassive(toolName);
    return true;
}

bool ToolGroupService::setToolDisabled(const QString &groupId, const QString &toolName) {
    if (!hasToolInGroup(groupId, toolName))
        return false;
    getToolGroup(groupId)->setToolDisabled(toolName);
    return true;
}

// Going from WindowLevel to Length makes WindowLevel passive, then binds Length to the plain
// primary button. The old tool is released before the new one is checked, so a group without the
// requested tool still loses its current one.
bool ToolGroupService::setPrimaryToolActive(const QString &groupId, const QString &toolName) {
    toolkit::ToolGroup *group = getToolGroup(groupId);
    toolkit::Tool *current = group->primaryTool();
    if (current && current->name() == toolName)
        return false;
    if (current) {
        // Crosshairs goes back to the disabled state it starts with in "mpr"; other tools become
        // passive.
        if (current->name() == QLatin1String("Crosshairs"))
            group->setToolDisabled(current->name());
        else
            group->setToolPassive(current->name());
    }
    // Both tests are needed: the list decides membership, and the group may still lack a listed
    // tool that addTool turned down.
    if (hasToolInGroup(groupId, toolName) && group->tool(toolName)) {
        group->setToolActive(toolName, {kPrimary});
        return true;
    }
    group->setCursor(Qt::ArrowCursor);
    return false;
}

bool ToolGroupService::setPrimaryToolActiveForCurrentMode(const QString &toolName) {
    const QStringList ids = groupIdsForMode(ViewportGridService::shared().currentViewportMode());
    // Checked before any group is touched, so when the error is thrown the current tools stay as
    // they were.
    const bool held = std::any_of(ids.cbegin(), ids.cend(), [&](const QString &id) { return hasToolInGroup(id, toolName); });
    if (!held)
        throw AppError(QStringLiteral("toolNotSupported"), AppError::Toast);
    // Single results are ignored, since false may just mean the tool was already primary. In
    // Fusion mode, Length becomes primary in "fusion", while "mip", which doesn't list it, drops
    // its primary tool if it has one and shows the arrow cursor.
    for (const QString &id : ids)
        setPrimaryToolActive(id, toolName);
    return true;
}

void ToolGroupService::addToolGroupToViewport(const QString &groupId, const QString &viewportId) {
    getToolGroup(groupId)->addViewport(viewportId, ImagingEngineService::engineId);
    ViewportGridService::shared().renderAll();
}

// Uses the plain lookup, so a missing group is skipped quietly instead of throwing. The source id
// is stored on the group's single ReferenceLines tool, so the latest call replaces the earlier
// source for the whole group. The tool's state is not changed here.
void ToolGroupService::setSourceViewportForReferenceLinesTool(const ViewportItem &viewport) {
    toolkit::ToolGroup *group = toolkit::ToolGroup::get(viewport.toolGroupId);
    if (!group)
        return;
    if (toolkit::Tool *lines = group->tool(QStringLiteral("ReferenceLines")))
        lines->configuration.insert(QStringLiteral("sourceViewportId"), viewport.id());
    ViewportGridService::shared().renderAll();
}

} // namespace tavorin
