/*
 * Builds a fixed set of toolbar buttons and turns clicks on them into calls to the tool groups,
 * the viewport grid and the viewport services. State comes back by signals: the grid reports a new
 * mode or selected viewport, the handlers connected in init() update the chosen tool and the
 * disabled actions, and the observable values handed to views follow. The buttons exist after
 * construction, but nothing follows the grid until init() has run. The click handlers make their
 * checks and service calls first and record the new state last, so an exception leaves the
 * selection as it was.
 */
#include "toolservices/ToolbarService.h"

#include "analytics/AnalyticsService.h"
#include "app/Async.h"
#include "app/Errors.h"
#include "displaysets/DisplaySetService.h"
#include "i18n/Localisation.h"
#include "imaging/FusionViewportService.h"
#include "imaging/ObservableValue.h"
#include "imaging/ViewportGridService.h"
#include "imaging/ViewportServiceBase.h"
#include "imaging/VolumeViewportServiceBase.h"
#include "toolservices/ToolGroupService.h"

namespace tavorin {

ToolbarButton::ToolbarButton(QString type, QString k, QString name, QString iconName, bool selected, QObject *parent)
    : QObject(parent), btnType(std::move(type)), key(std::move(k)), nameKey(std::move(name)), icon(std::move(iconName)),
      m_selected(selected) {}

QString ToolbarButton::name() const { return Localisation::shared().translate(nameKey); }

// Emits only on a real change, so callers can set the state they want without looking first:
// deSelectLayoutButton() on a closed picker emits nothing. The member is written before the
// signal, so a slot that reads selected() sees the new value.
void ToolbarButton::setSelected(bool selected) {
    if (selected == m_selected)
        return;
    m_selected = selected;
    emit selectedChanged(selected);
}

namespace {

bool isAnnotation(const ToolbarButton *b) { return b->btnType == QLatin1String("annotation"); }

// Annotation buttons disabled in each mode.
bool annotationDisabledIn(ViewportMode mode, const QString &tool) {
    // ThreeD names what stays enabled, the other modes name what is disabled. A new annotation
    // tool is therefore enabled in Default, Mpr and Fusion, and disabled in ThreeD until its key
    // is added here. Length, for example, passes in Mpr, where only Magnify is named, and is
    // disabled in ThreeD because it is none of the three tools listed.
    switch (mode) {
    case ViewportMode::Default:
        return tool == QLatin1String("Crosshairs") || tool == QLatin1String("TrackballRotate");
    case ViewportMode::Mpr:
        return tool == QLatin1String("Magnify");
    case ViewportMode::Fusion:
        return tool == QLatin1String("Crosshairs") || tool == QLatin1String("Magnify") ||
               tool == QLatin1String("TrackballRotate");
    case ViewportMode::ThreeD:
        return tool != QLatin1String("Zoom") && tool != QLatin1String("Pan") && tool != QLatin1String("TrackballRotate");
    }
    return false;
}

// Toggle buttons enabled in each mode: reference lines and link in the default mode only; a
// mode's toggle in the default mode and in its own.
bool toggleEnabledIn(ViewportMode mode, const QString &key) {
    if (mode == ViewportMode::Default)
        return true;
    // Outside the default mode only the toggle that leads back stays enabled: in Mpr that is
    // "mpr", while "fusion", "3d", "reference-line" and "link" come out disabled. Going from one
    // volume mode to another therefore takes two clicks, by way of Default.
    return (key == QLatin1String("fusion") && mode == ViewportMode::Fusion) ||
           (key == QLatin1String("mpr") && mode == ViewportMode::Mpr) ||
           (key == QLatin1String("3d") && mode == ViewportMode::ThreeD);
}

} // namespace

const QHash<QString, QString> &ToolbarService::keyIconMap() {
    // Built on the first call and shared afterwards. The keys must match those the constructor
    // gives to the annotation buttons, because add() looks the icon up here and a missing key
    // yields an empty icon name, not an error.
    static const QHash<QString, QString> map{
        {"WindowLevel", "tool-window-level"},    {"Length", "tool-length"},
        {"Bidirectional", "tool-bidirectional"}, {"ArrowAnnotate", "tool-arrow"},
        {"CircleROI", "tool-circle"},            {"EllipticalROI", "tool-ellipse"},
        {"RectangleROI", "tool-rectangle"},      {"PlanarFreehandROI", "tool-freehand-roi"},
        {"Angle", "tool-angle"},                 {"CobbAngle", "tool-cobb-angle"},
        {"DragProbe", "tool-probe"},             {"Zoom", "tool-zoom"},
        {"Magnify", "tool-magnify"},             {"Pan", "tool-pan"},
        {"StackScroll", "tool-stack-scroll"},    {"Crosshairs", "tool-crosshairs"},
        {"TrackballRotate", "tool-trackball-rotate"},
    };
    return map;
}

ToolbarService &ToolbarService::shared() {
    // Created on first use and never deleted, so neither the service nor its buttons are destroyed
    // during static teardown.
    static ToolbarService *instance = new ToolbarService;
    return *instance;
}

// Makes a button as a child of the service and files it under its key. Keys have to be unique
// across the whole toolbar: a second button with the same key would replace the first in m_byKey,
// and button() would no longer find the first. For annotation buttons the icon argument is ignored
// in favour of keyIconMap(), which is why the constructor can pass nullptr for them.
ToolbarButton *ToolbarService::add(const char *btnType, const char *key, const char *nameKey, const char *icon, bool selected) {
    const QString k = QLatin1String(key);
    const QString iconName = QLatin1String(btnType) == QLatin1String("annotation") ? keyIconMap().value(k) : QLatin1String(icon);
    auto *b = new ToolbarButton(QLatin1String(btnType), k, QLatin1String(nameKey), iconName, selected, this);
    m_byKey.insert(k, b);
    return b;
}

ToolbarService::ToolbarService() {
    layoutButton = add("layout", "layout", "annotation.layout", "tool-layout");
    const auto tool = [this](const char *key, const char *nameKey) { return add("annotation", key, nameKey, nullptr); };
    windowLevelButton = tool("WindowLevel", "annotation.windowLevel");
    lengthButton = tool("Length", "annotation.length");
    bidirectionalButton = tool("Bidirectional", "annotation.bidirectional");
    arrowAnnotateButton = tool("ArrowAnnotate", "annotation.arrow");
    circleROIButton = tool("CircleROI", "annotation.circle");
    ellipticalROIButton = tool("EllipticalROI", "annotation.ellipse");
    rectangleROIButton = tool("RectangleROI", "annotation.rectangle");
    planarFreehandROIButton = tool("PlanarFreehandROI", "annotation.freehand");
    angleButton = tool("Angle", "annotation.angle");
    cobbAngleButton = tool("CobbAngle", "annotation.cobbAngle");
    dragProbeButton = tool("DragProbe", "annotation.probe");
    zoomButton = tool("Zoom", "annotation.zoom");
    magnifyButton = tool("Magnify", "annotation.magnify");
    panButton = tool("Pan", "annotation.pan");
    stackScrollButton = tool("StackScroll", "annotation.scroll");
    crosshairsButton = tool("Crosshairs", "annotation.crosshairs");
    trackballRotateButton = tool("TrackballRotate", "annotation.trackballRotate");
    resetButton = add("action", "reset", "annotation.reset", "tool-reset");
    invertButton = add("action", "invert", "annotation.invert", "tool-invert");
    rotateButton = add("action", "rotate", "annotation.rotate", "tool-rotate");
    flipHorizontalButton = add("action", "flip-horizontal", "annotation.flipHorizontal", "tool-flip-horizontal");
    flipVerticalButton = add("action", "flip-vertical", "annotation.flipVertical", "tool-flip-vertical");
    importDemoButton = add("action", "import-demo", "annotation.importDemo", "tool-import-demo");
    helpButton = add("action", "help", "annotation.help", "tool-help");
    referenceLinesButton = add("toggle", "reference-line", "annotation.referenceLines", "tool-reference-lines");
    // Starts selected, before its signal is connected below, so no linkedChanged announces the
    // first state; useLinked() reads it through isLinked() instead.
    linkButton = add("toggle", "link", "annotation.imageSliceSync", "tool-link", true);
    fusionButton = add("toggle", "fusion", "annotation.fusion", "tool-fusion");
    mprButton = add("toggle", "mpr", "annotation.mrp", "tool_mpr");
    threeDButton = add("toggle", "3d", "annotation.threeD", "tool-3d");
    // The positions matter beyond the order on screen: updateActionEnablement() picks the action
    // buttons out by index, 2 for the viewport actions, 5 for import-demo and 6 for help.
    // Inserting or moving a group means changing those indices too.
    m_groups = {
        {layoutButton},
        {windowLevelButton, lengthButton, bidirectionalButton, arrowAnnotateButton, circleROIButton, ellipticalROIButton,
         rectangleROIButton, planarFreehandROIButton, angleButton, cobbAngleButton, dragProbeButton, zoomButton,
         magnifyButton, panButton, stackScrollButton, crosshairsButton, trackballRotateButton},
        {resetButton, invertButton, rotateButton, flipHorizontalButton, flipVerticalButton},
        {referenceLinesButton, linkButton},
        {fusionButton, mprButton, threeDButton},
        {importDemoButton},
        {helpButton},
    };
    // Set here so that the pointer is valid from construction on; useSelectedAnnotationButton()
    // dereferences it without a check.
    m_selectedAnnotation = windowLevelButton;
    connect(linkButton, &ToolbarButton::selectedChanged, this, &ToolbarService::linkedChanged);
}

// An unknown key gives a null pointer.
ToolbarButton *ToolbarService::button(const QString &key) const { return m_byKey.value(key); }

QCoro::Task<> ToolbarService::init() {
    // A second call stops here, so the grid's signals are not connected twice; otherwise
    // followSelectedViewport() would run twice for one selection.
    if (m_initialised)
        co_return;
    m_initialised = true;
    ViewportGridService &grid = ViewportGridService::shared();
    // Automatic tool choice: TrackballRotate on entering 3D, Crosshairs on entering MPR (its lines
    // show at once), WindowLevel in every other mode. The new mode's groups take the chosen tool
    // even when its button was chosen already, so the primary button does what the toolbar shows.
    m_mode = grid.currentViewportMode();
    connect(&grid, &ViewportGridService::currentViewportModeChanged, this, guarded([this](ViewportMode mode) {
                if (mode == m_mode)
                    return; // set again, not changed
                m_mode = mode;
                emit enablementChanged();
                ToolbarButton *chosen = mode == ViewportMode::ThreeD ? trackballRotateButton
                                        : mode == ViewportMode::Mpr  ? crosshairsButton
                                                                     : windowLevelButton;
                // clickAnnotationButton() returns early for the button already selected, so in
                // that case the tool is set here. From Default to Fusion with WindowLevel
                // selected, this call activates it for the new mode and the click below just
                // reports the event. From Default to Mpr with WindowLevel selected, this call is
                // skipped, and the click activates Crosshairs and moves the selection.
                if (chosen == m_selectedAnnotation)
                    ToolGroupService::shared().setPrimaryToolActiveForCurrentMode(chosen->key);
                clickAnnotationButton(chosen);
            }));
    connect(&grid, &ViewportGridService::selectedViewportChanged, this,
            guarded([this](const ViewportItemPtr &item) { followSelectedViewport(item); }));
    // A viewport selected before the connection above was made will not be signalled again, so it
    // is taken up here.
    if (const ViewportItemPtr &selected = grid.selectedViewport())
        ToolGroupService::shared().setSourceViewportForReferenceLinesTool(*selected);
    co_return;
}

// The enablement is updated for any kind of item; a null item or one that is not a stack leaves
// the reference lines' source where it was.
void ToolbarService::followSelectedViewport(const ViewportItemPtr &item) {
    updateActionEnablement(item);
    // Reference lines are drawn from the selected stack viewport.
    if (item && std::dynamic_pointer_cast<StackViewportItem>(item))
        ToolGroupService::shared().setSourceViewportForReferenceLinesTool(*item);
}

void ToolbarService::updateActionEnablement(const ViewportItemPtr &item) {
    if (!item)
        return; // no viewport keeps the previous state
    // Starts empty, so an item that is neither a fusion nor an MPR viewport has all its actions
    // enabled.
    QStringList disabled;
    if (const auto fusion = std::dynamic_pointer_cast<FusionViewportItem>(item)) {
        // With both display sets shown, or as a MIP, the viewport loses the buttons of all three
        // action groups, import-demo and help included. Any other fusion viewport keeps reset and
        // invert and loses just rotation and the flips, the same as an MPR viewport.
        if (fusion->displaySetType == FusionDisplaySetType::Both || fusion->isMip) {
            for (const ToolbarButton *b : m_groups[2] + m_groups[5] + m_groups[6])
                disabled << b->key;
        } else {
            disabled = {"rotate", "flip-horizontal", "flip-vertical"};
        }
    } else if (std::dynamic_pointer_cast<MPRViewportItem>(item)) {
        disabled = {"rotate", "flip-horizontal", "flip-vertical"};
    }
    // The comparison depends on order, but the lists are built in a fixed order, so moving from
    // one MPR viewport to another compares equal and emits nothing.
    if (disabled != m_disabledActions) {
        m_disabledActions = disabled;
        emit enablementChanged();
    }
}

bool ToolbarService::isDisabled(const ToolbarButton *b) const {
    // Read from the grid and not from m_mode, so the answer is right even before init() has
    // connected the handler that keeps m_mode up to date.
    const ViewportMode mode = ViewportGridService::shared().currentViewportMode();
    if (isAnnotation(b))
        return annotationDisabledIn(mode, b->key);
    if (b->btnType == QLatin1String("action"))
        return m_disabledActions.contains(b->key);
    if (b->btnType == QLatin1String("toggle"))
        return !toggleEnabledIn(mode, b->key);
    return false;
}

// The value is the context object of both connections, so they end when it is destroyed.
// enablementChanged brings changes caused by the selected viewport; the grid's own signal brings
// mode changes even if init() has not run yet.
ObservableValue *ToolbarService::useButtonDisable(const ToolbarButton *b, QObject *view) {
    auto *value = new ObservableValue(view, isDisabled(b));
    connect(this, &ToolbarService::enablementChanged, value, [this, b, value] { value->set(isDisabled(b)); });
    connect(&ViewportGridService::shared(), &ViewportGridService::currentViewportModeChanged, value,
            [this, b, value] { value->set(isDisabled(b)); });
    return value;
}

ObservableValue *ToolbarService::useSelectedAnnotationButton(QObject *view) {
    auto *value = new ObservableValue(view, m_selectedAnnotation->key);
    connect(this, &ToolbarService::selectedAnnotationButtonChanged, value,
            [value](ToolbarButton *b) { value->set(b->key); });
    return value;
}

ObservableValue *ToolbarService::useLinked(QObject *view) {
    auto *value = new ObservableValue(view, isLinked());
    connect(this, &ToolbarService::linkedChanged, value, [value](bool on) { value->set(on); });
    return value;
}

void ToolbarService::clickLayoutButton() {
    if (ViewportGridService::shared().currentViewportMode() != ViewportMode::Default)
        throw AppError(QStringLiteral("layoutNotSupported"), AppError::Toast);
    layoutButton->setSelected(!layoutButton->selected());
}

void ToolbarService::deSelectLayoutButton() { layoutButton->setSelected(false); }

void ToolbarService::clickLayoutButtonItem(int row, int col) {
    // The grid changes first: if this throws, no layout change is reported and the picker stays
    // open.
    ViewportGridService::shared().updateGrid({row, col});
    AnalyticsService::shared().layoutChange(row, col);
    layoutButton->setSelected(false);
}

void ToolbarService::clickAnnotationButton(ToolbarButton *b) {
    // Reported before the early return, so a click on the tool already selected counts too, and so
    // does the automatic choice made on a mode change.
    AnalyticsService::shared().addToolButtonClickEvent(b->key);
    if (b == m_selectedAnnotation)
        return;
    ToolGroupService::shared().setPrimaryToolActiveForCurrentMode(b->key); // may refuse: nothing changed
    m_selectedAnnotation = b;
    emit selectedAnnotationButtonChanged(b);
}

QCoro::Task<> ToolbarService::clickActionButton(ToolbarButton *b) {
    if (b->key != QLatin1String("help"))
        AnalyticsService::shared().addToolButtonClickEvent(b->key);
    ViewportGridService &grid = ViewportGridService::shared();
    const ViewportItemPtr item = grid.selectedViewport();
    if (!item)
        co_return;
    QCoro::Task<> running = clickActionButtonForViewport(item, b->key, grid.getViewportService());
    co_await running;
}

// The item and the key are taken by value because this is a coroutine: its frame keeps them across
// a suspension, when references to a caller's temporaries would be gone. The service is held by
// reference and has to live while the task uses it. A key that matches no branch does nothing, and
// neither do import-demo and help until their functions have been set.
QCoro::Task<> ToolbarService::clickActionButtonForViewport(ViewportItemPtr item, QString key, ViewportServiceBase &service) {
    if (key == QLatin1String("reset"))
        service.resetViewport(item);
    else if (key == QLatin1String("invert"))
        service.invertViewport(item);
    else if (key == QLatin1String("rotate"))
        service.rotateViewport(item, 90);
    else if (key == QLatin1String("flip-horizontal"))
        service.flipHorizontalViewport(item);
    else if (key == QLatin1String("flip-vertical"))
        service.flipVerticalViewport(item);
    else if (key == QLatin1String("import-demo") && m_demoImport) {
        QCoro::Task<> importing = m_demoImport();
        co_await importing;
    }
    else if (key == QLatin1String("help") && m_help)
        m_help();
}

void ToolbarService::clickToggleButton(ToolbarButton *b) {
    AnalyticsService::shared().addToolButtonClickEvent(b->key);
    // The wanted state, stored by the last line of the method. An AppError thrown in between
    // leaves the button showing the old one.
    const bool on = !b->selected();
    ViewportGridService &grid = ViewportGridService::shared();
    const ViewportMode mode = grid.currentViewportMode();
    // The way into a mode: `own` is the toggle's mode; clicking it in its own mode goes back to
    // the default mode unchecked.
    const auto volumeModeChecks = [&](ViewportMode own) {
        if (mode != ViewportMode::Default && mode != own)
            throw AppError(QStringLiteral("changeToDefaultMode"));
        if (mode == ViewportMode::Default) {
            const SeriesPtr series = DisplaySetService::shared().getSelectedDisplaySet();
            if (!series)
                throw AppError(QStringLiteral("noneDisplaySet"), AppError::Toast);
            if (series->instanceList.size() < 2)
                throw AppError(QStringLiteral("imagesNotEnough"), AppError::Toast);
            refuseVolumesPastBudget({series});
        }
    };
    // The link button has no branch of its own: it falls through to setSelected(), whose signal is
    // forwarded as linkedChanged.
    if (b == referenceLinesButton) {
        ToolGroupService &tools = ToolGroupService::shared();
        if (on)
            tools.setToolEnabled(QStringLiteral("normal"), QStringLiteral("ReferenceLines"));
        else
            tools.setToolDisabled(QStringLiteral("normal"), QStringLiteral("ReferenceLines"));
        if (const ViewportItemPtr &selected = grid.selectedViewport())
            tools.setSourceViewportForReferenceLinesTool(*selected);
    } else if (b == fusionButton) {
        // The series are examined only on the way in. In Fusion itself a click goes straight on to
        // setModel() and back to Default; in Mpr or ThreeD it meets the refusal below.
        if (mode == ViewportMode::Default) {
            const QList<SeriesPtr> chosen = DisplaySetService::shared().getSelectedDisplaySets();
            if (chosen.size() > 2)
                throw AppError(QStringLiteral("selectDisplaySetTooMuchForFusion"), AppError::Toast);
            // At most two series are left here, so finding both modalities means exactly one CT
            // and one PT. Two CT series fail for want of a PT, and a single series fails on one of
            // the two.
            const auto has = [&](const char *modality) {
                return std::any_of(chosen.cbegin(), chosen.cend(), [&](const SeriesPtr &s) { return s->Modality == QLatin1String(modality); });
            };
            if (!has("CT") || !has("PT"))
                throw AppError(QStringLiteral("selectDisplaySetForFusion"), AppError::Toast);
            if (std::any_of(chosen.cbegin(), chosen.cend(), [](const SeriesPtr &s) { return !s->cachedDone(); }))
                throw AppError(QStringLiteral("waitForCacheForFusion"), AppError::Toast);
            // A volume needs two images at least, as in the other volume modes.
            if (std::any_of(chosen.cbegin(), chosen.cend(), [](const SeriesPtr &s) { return s->instanceList.size() < 2; }))
                throw AppError(QStringLiteral("imagesNotEnough"), AppError::Toast);
            refuseVolumesPastBudget(chosen);
            // The last check, and the one that lets the fusion go on: its text goes out as a
            // signal and the mode still changes.
            if (const std::optional<QString> warningText = FusionViewportService::checkFusionPair(chosen))
                emit warning(*warningText);
        }
        if (mode != ViewportMode::Default && mode != ViewportMode::Fusion)
            throw AppError(QStringLiteral("changeToDefaultMode"));
        // Comes before setSelected(), so that a failure here does not leave the toggle checked for
        // a mode that was not entered.
        grid.setModel(on ? ViewportMode::Fusion : ViewportMode::Default);
    } else if (b == mprButton) {
        volumeModeChecks(ViewportMode::Mpr);
        grid.setModel(on ? ViewportMode::Mpr : ViewportMode::Default);
    } else if (b == threeDButton) {
        volumeModeChecks(ViewportMode::ThreeD);
        grid.setModel(on ? ViewportMode::ThreeD : ViewportMode::Default);
    }
    b->setSelected(on);
}

} // namespace tavorin
