/*
 * Fills the viewports of the fusion mode with the first selected CT and PT series and keeps their
 * axial views aligned. Once an element is bound, loadViewport picks the pair, hands the item's
 * share of it to the base class's loadVolumeViewport and then copies the camera of fusion-1-1 to
 * the axial views that have volumes. The loads finish in no fixed order, so the copy is attempted
 * after each of them.
 */
#include "imaging/FusionViewportService.h"

#include "app/Async.h"
#include "displaysets/DisplaySetService.h"
#include "imaging/ImagingEngineService.h"
#include "imaging/ViewportGridService.h"
#include "toolkit/rendering/RenderingEngine.h"
#include "toolkit/rendering/VolumeViewport.h"

namespace tavorin {

FusionViewportService &FusionViewportService::shared() {
    static FusionViewportService *instance = new FusionViewportService;
    return *instance;
}

QCoro::Task<> FusionViewportService::init() { co_return; }

QCoro::Task<> FusionViewportService::loadViewport(ViewportItemPtr item) {
    auto fusion = std::dynamic_pointer_cast<FusionViewportItem>(item);
    if (!fusion)
        throw ViewportServiceError("not a fusion viewport");
    SeriesPtr ct, pt;
    for (const SeriesPtr &s : DisplaySetService::shared().getSelectedDisplaySets()) {
        if (!ct && s->Modality == QLatin1String("CT"))
            ct = s;
        if (!pt && s->Modality == QLatin1String("PT"))
            pt = s;
    }
    // Both series are required even for an item that shows one of them: a CT-only item still
    // throws when no PT is selected.
    if (!ct || !pt)
        throw ViewportServiceError("no marked CT and PT");
    QList<SeriesPtr> list;
    switch (fusion->displaySetType) {
    case FusionDisplaySetType::Ct: list = {ct}; break;
    case FusionDisplaySetType::Pt: list = {pt}; break;
    case FusionDisplaySetType::Both: list = {ct, pt}; break;
    }
    QCoro::Task<> loading = loadVolumeViewport(item, list);
    co_await loading;
    // The axial views start where the CT view is, whichever of them loaded last.
    const auto ctItem = std::dynamic_pointer_cast<FusionViewportItem>(ViewportGridService::shared().getViewport(QStringLiteral("fusion-1-1")));
    const toolkit::VolumeViewport *ctView = ctItem ? ctItem->volumeViewport() : nullptr;
    if (!ctView || ctView->volumes().empty())
        co_return;
    for (const ViewportItemPtr &other : ViewportGridService::shared().getViewportsForMode(ViewportMode::Fusion)) {
        const auto axial = std::dynamic_pointer_cast<FusionViewportItem>(other);
        toolkit::VolumeViewport *view = axial && !axial->isMip ? axial->volumeViewport() : nullptr;
        // Views that are still empty are skipped here and aligned at the end of their own load.
        // The comparison spares a view that already has this camera a needless set.
        if (view && view != ctView && !view->volumes().empty() && !(view->camera() == ctView->camera()))
            view->setCamera(ctView->camera());
    }
}

void FusionViewportService::jumpToImage(const QString &imageId) {
    jumpToFirstHolding(ViewportMode::Fusion, imageId); // another series' image: nothing happens
}

void FusionViewportService::useViewportElement(const ViewportItemPtr &item, QObject *element) {
    auto fusion = std::dynamic_pointer_cast<FusionViewportItem>(item);
    if (!fusion || !element)
        return;
    bindElement(fusion, element, ViewportMode::Fusion, [this, fusion] { runForView(loadViewport(fusion)); });
}

} // namespace tavorin
