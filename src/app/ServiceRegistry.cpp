#include "app/ServiceRegistry.h"

#include "analytics/AnalyticsService.h"
#include "app/Log.h"
#include "displaysets/DisplaySetService.h"
#include "imaging/FusionViewportService.h"
#include "imaging/ImagingEngineService.h"
#include "imaging/MPRViewportService.h"
#include "imaging/StackViewportService.h"
#include "imaging/SyncGroupService.h"
#include "imaging/ThreeDViewportService.h"
#include "imaging/ViewportGridService.h"
#include "store/DicomStore.h"
#include "tools/MeasurementService.h"
#include "tools/ToolGroupService.h"
#include "tools/ToolbarService.h"
#include "ui/DialogService.h"
#include "ui/TourService.h"

#include <QElapsedTimer>

namespace tavorin {

namespace {

template <typename Service>
ServiceInit entry(const char *name) {
    return {QLatin1String(name), [] { return Service::shared().init(); }};
}

} // namespace

std::vector<ServiceInit> applicationServices() {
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

QCoro::Task<> runServiceInits(std::vector<ServiceInit> services) {
    for (const ServiceInit &service : services) {
        QElapsedTimer timer;
        timer.start();
        try {
            QCoro::Task<> init = service.init(); // named: see Async.h
            co_await init;
        } catch (...) {
            qCCritical(lcApp).noquote() << service.name << "init failed; the later services stay uninitialised";
            throw;
        }
        qCDebug(lcApp).noquote() << service.name << "ready in" << timer.elapsed() << "ms";
    }
}

} // namespace tavorin
