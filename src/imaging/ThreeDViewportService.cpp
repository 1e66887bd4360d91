/*
 * Shows one series as a rendered volume and lets the user change its preset, roll and flips.
 * Element binding and reset both end in loadViewport, which checks the display and the series
 * before handing over to the shared volume loading. The preset is state of the item, so it
 * survives a reload, while roll and flips are set on the engine viewport alone. Changes to that
 * viewport go through threeDViewportOf and do nothing while it gives null.
 */
#include "imaging/ThreeDViewportService.h"

#include "analytics/AnalyticsService.h"
#include "app/Async.h"
#include "app/Errors.h"
#include "displaysets/DisplaySetService.h"
#include "imaging/ViewportGridService.h"
#include "toolkit/rendering/ThreeDViewport.h"

namespace tavorin {

ThreeDViewportService &ThreeDViewportService::shared() {
    static ThreeDViewportService *instance = new ThreeDViewportService;
    return *instance;
}

QCoro::Task<> ThreeDViewportService::init() { co_return; }

// The cast gives null both when there is no volume viewport and when it is of another kind, so
// callers test the result.
toolkit::ThreeDViewport *ThreeDViewportService::threeDViewportOf(const ViewportItemPtr &item) {
    return dynamic_cast<toolkit::ThreeDViewport *>(volumeViewportOf(item));
}

// As this is a coroutine, both refusals reach the caller through the returned task when it is
// awaited.
QCoro::Task<> ThreeDViewportService::loadViewport(ViewportItemPtr item, SeriesPtr displaySet) {
    // Refused before anything loads: a display the renderer cannot use, or too few images for
    // its gradients.
    if (QString why; !toolkit::ThreeDViewport::canRender(&why))
        throw AppError(QStringLiteral("threeDUnavailable"), AppError::Toast, why);
    if (displaySet && displaySet->imageIdList.size() < toolkit::ThreeDViewport::kMinimumVoxels)
        throw AppError(QStringLiteral("imagesNotEnough"), AppError::Toast);
    QCoro::Task<> loading = loadVolumeViewport(std::move(item), {std::move(displaySet)});
    co_await loading;
}

void ThreeDViewportService::useViewportElement(const ViewportItemPtr &item, QObject *element) {
    auto threeD = std::dynamic_pointer_cast<ThreeDViewportItem>(item);
    if (!threeD || !element)
        return;
    // The callback holds the item by shared pointer and looks up the series only when it runs;
    // with no series selected it loads nothing.
    bindElement(threeD, element, ViewportMode::ThreeD, [this, threeD] {
        // The series of the viewport selected at the switch (still the previous mode's).
        if (const SeriesPtr series = seriesOfSelectedViewport())
            runForView(loadViewport(threeD, series));
    });
}

void ThreeDViewportService::resetViewport(const ViewportItemPtr &item) {
    // An item that was never given a series is left as it is.
    auto threeD = std::dynamic_pointer_cast<ThreeDViewportItem>(item);
    if (!threeD || !threeD->displaySetList || threeD->displaySetList->isEmpty())
        return;
    runForView(loadViewport(threeD, threeD->displaySetList->first()));
}

void ThreeDViewportService::applyPreset(const ViewportItemPtr &item, const toolkit::RenderingPreset &preset) {
    auto threeD = std::dynamic_pointer_cast<ThreeDViewportItem>(item);
    if (!threeD)
        return;
    AnalyticsService::shared().changeRenderingPreset(preset.name);
    // Stored before the viewport is looked up: without a viewport the choice still counts, because
    // volumePropertiesMap hands the item's preset to the next load.
    threeD->setPreset(preset.name);
    if (toolkit::ThreeDViewport *viewport = threeDViewportOf(item)) {
        // Starts from the current properties so that only the preset changes.
        toolkit::VolumeProperties p = viewport->properties();
        p.preset = preset.name;
        viewport->setProperties(p);
        viewport->requestRender();
    }
}

void ThreeDViewportService::jumpToImage(const QString &) {
    throw AppError(QStringLiteral("measurementNotInViewport"), AppError::Toast);
}

void ThreeDViewportService::rotateViewport(const ViewportItemPtr &item, double degrees) {
    if (toolkit::ThreeDViewport *viewport = threeDViewportOf(item))
        viewport->roll(degrees);
}

void ThreeDViewportService::flipHorizontalViewport(const ViewportItemPtr &item) {
    // setFlips takes both axes at once, so the other one is passed back unchanged.
    if (toolkit::ThreeDViewport *viewport = threeDViewportOf(item))
        viewport->setFlips(!viewport->flipHorizontal(), viewport->flipVertical());
}

void ThreeDViewportService::flipVerticalViewport(const ViewportItemPtr &item) {
    if (toolkit::ThreeDViewport *viewport = threeDViewportOf(item))
        viewport->setFlips(viewport->flipHorizontal(), !viewport->flipVertical());
}

} // namespace tavorin
