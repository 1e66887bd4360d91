/*
 * Joins services that do not know one another, through signals, stored callbacks and one error
 * sink, and lists their inits for the caller to run. assembleViewer() builds on connectServices(),
 * which makes its connections a single time. Neither runs an init: the joins reach the shared
 * instances directly, while the list from servicesInStartupOrder() is only carried out later by
 * whoever receives it. The callbacks look things up when called, so they see the grid and the
 * study tree as they are at that moment.
 */
#include "host/Composition.h"

#include "analytics/AnalyticsService.h"
#include "app/ErrorRouting.h"
#include "displaysets/DisplaySetService.h"
#include "i18n/Localisation.h"
#include "imaging/FusionViewportService.h"
#include "imaging/ImagingEngineService.h"
#include "imaging/MPRViewportService.h"
#include "imaging/StackViewportService.h"
#include "imaging/SyncGroupService.h"
#include "imaging/ThreeDViewportService.h"
#include "imaging/ViewportGridService.h"
#include "store/DicomStore.h"
#include "toolservices/MeasurementService.h"
#include "toolservices/ToolGroupService.h"
#include "toolservices/ToolbarService.h"
#include "ui/DialogService.h"
#include "ui/TourService.h"

namespace tavorin {

namespace {

// Pairs a name with a deferred init. The lambda looks up Service::shared() only when it runs, so
// building the list neither creates nor starts a service.
template <typename Service>
ServiceInit entry(const char *name) {
    return {QLatin1String(name), [] { return Service::shared().init(); }};
}

// The tree as analytics describes it.
QList<StudySummary> summarise(const StudyList &studies) {
    // Study and series pointers must not be null, as they are followed unchecked. A study with a
    // CT series of 100 images and a PT series of 50 becomes one summary with two series entries,
    // counting 100 and 50.
    QList<StudySummary> summaries;
    for (const StudyPtr &study : studies) {
        StudySummary summary{study->StudyInstanceUID, study->description, {}};
        for (const SeriesPtr &series : study->seriesList)
            summary.series.append({series->Modality, series->description, int(series->instanceList.size())});
        summaries << summary;
    }
    return summaries;
}

// Routed errors as the user and analytics see them.
class ServiceSink final : public ErrorSink {
public:
    void showErrorToast(const QString &text) override { DialogService::shared().showErrorToast(text); }
    void sendAppError(const ErrorReport &report) override { AnalyticsService::shared().appError(report); }
};

} // namespace

std::vector<ServiceInit> servicesInStartupOrder() {
    // The position in this list is the only statement of the dependencies, so a new service goes
    // after everything its init uses.
    return {
        entry<ImagingEngineService>("ImagingEngineService"),
        entry<ViewportGridService>("ViewportGridService"),
        entry<StackViewportService>("StackViewportService"),
        entry<MPRViewportService>("MPRViewportService"),
        entry<FusionViewportService>("FusionViewportService"),
        entry<ThreeDViewportService>("ThreeDViewportService"),
        entry<ToolGroupService>("ToolGroupService"),
        entry<DicomStore>("DicomStore"),
        entry<DialogService>("DialogService"),
        entry<DisplaySetService>("DisplaySetService"),
        entry<MeasurementService>("MeasurementService"),
        entry<ToolbarService>("ToolbarService"),
        entry<SyncGroupService>("SyncGroupService"),
        entry<TourService>("TourService"),
        entry<AnalyticsService>("AnalyticsService"),
    };
}

void connectServices() {
    // A second pass would connect the lambdas again, and each prefetch wish would then reach
    // cacheImages twice. The flag is a plain static without a lock, hence one thread only.
    static bool connected = false;
    if (std::exchange(connected, true))
        return;
    setMessageLookup([](const QString &key) { return Localisation::shared().translate(key); });
    QObject::connect(&DisplaySetService::shared(), &DisplaySetService::prefetchWanted, &ImagingEngineService::shared(),
                     [](const QStringList &imageIds, bool ahead) {
                         ImagingEngineService::shared().cacheImages(imageIds, ahead ? 0 : 1);
                     });
    // The prefetch takes what the viewports show first.
    DisplaySetService::shared().setOnScreenIds([] {
        // Viewports that are empty or have no display set are skipped. A set shown in two
        // viewports is listed twice.
        QStringList ids;
        for (const ViewportItemPtr &item : ViewportGridService::shared().getCurrentViewportList())
            if (const DisplaySet *set = item ? item->displaySet() : nullptr)
                ids << set->id;
        return ids;
    });
    // Linked scrolling (imaging) follows the toolbar's link toggle (tools).
    SyncGroupService::shared().setLinked(ToolbarService::shared().isLinked());
    // The signal can only tell of what happens from here on, so the direct call above first passes
    // on the state the toolbar already has.
    QObject::connect(&ToolbarService::shared(), &ToolbarService::linkedChanged, &SyncGroupService::shared(),
                     &SyncGroupService::setLinked);
    // Analytics (below the display sets and the imaging) hears of every new tree, not of changes
    // in place such as a deletion, and of every mode set.
    AnalyticsService &analytics = AnalyticsService::shared();
    // Capturing the local reference is sound after this function returns: it refers to the shared
    // service itself, not to the local name.
    QObject::connect(&DisplaySetService::shared(), &DisplaySetService::dataReplaced, &analytics, [&analytics] {
        // With no tree at all nothing is reported, whereas a tree without studies is reported as
        // an empty list.
        if (const std::shared_ptr<StudyList> &tree = DisplaySetService::shared().data())
            analytics.studyTreeReplaced(summarise(*tree));
    });
    QObject::connect(&ViewportGridService::shared(), &ViewportGridService::currentViewportModeChanged, &analytics,
                     [&analytics](ViewportMode mode) { analytics.viewingModeChanged(viewportModeValue(mode)); });
}

void assembleViewer() {
    connectServices();
    // setErrorSink receives an address, so the sink has to outlive this function; a plain local
    // would leave it dangling.
    static ServiceSink sink;
    setErrorSink(&sink);
    // The toolbar's demo import and help open the dialogs of the layer above it.
    ToolbarService::shared().setDemoImport([] { return DialogService::shared().addDemoFiles(); });
    ToolbarService::shared().setHelp([] { DialogService::shared().showHelpDialog(); });
    QObject::connect(&ToolbarService::shared(), &ToolbarService::warning, &DialogService::shared(),
                     &DialogService::showWarningToast);
    // A finished drawing asks for its remark in the dialog layer.
    MeasurementService::shared().setRemarkPrompt(
        [](std::optional<QString> icon) { return DialogService::shared().showRemarkDialog(std::move(icon)); });
}

} // namespace tavorin
