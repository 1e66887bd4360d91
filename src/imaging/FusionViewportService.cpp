/*
 * Checks whether a CT and a PT series may be fused, and loads them into the fusion viewports. In
 * both jobs the first CT and the first PT in the list count, and later ones are ignored.
 * useViewportElement() ties a viewport item to its element and supplies the load to run; each load
 * then gives the loaded axial views the camera of the CT view. The service keeps no state of its
 * own here: selection and viewports are asked for at each call.
 */
#include "imaging/FusionViewportService.h"

#include "app/Async.h"
#include "app/Errors.h"
#include "displaysets/DisplaySetService.h"
#include "i18n/Localisation.h"
#include "imaging/ImagingEngineService.h"
#include "imaging/ViewportGridService.h"
#include "toolkit/loading/Metadata.h"
#include "toolkit/rendering/RenderingEngine.h"
#include "toolkit/rendering/VolumeViewport.h"

namespace tavorin {

FusionViewportService &FusionViewportService::shared() {
    // Never deleted, so no destructor runs during static teardown at exit.
    static FusionViewportService *instance = new FusionViewportService;
    return *instance;
}

QCoro::Task<> FusionViewportService::init() { co_return; }

// There are three outcomes: an exception refuses the pair, a returned text is a warning, and no
// value means there is nothing to object to, which includes a choice without a usable CT and PT.
std::optional<QString> FusionViewportService::checkFusionPair(const QList<SeriesPtr> &chosen) {
    SeriesPtr ct, pt;
    for (const SeriesPtr &s : chosen) {
        if (!ct && s->Modality == QLatin1String("CT"))
            ct = s;
        if (!pt && s->Modality == QLatin1String("PT"))
            pt = s;
    }
    // The checks below read the first image of each series, so both lists must hold at least one.
    if (!ct || !pt || ct->imageIdList.isEmpty() || pt->imageIdList.isEmpty())
        return std::nullopt;
    using toolkit::Metadata;
    const auto patient = [](const SeriesPtr &s) {
        return Metadata::get<toolkit::PatientModule>(toolkit::modules::patient, s->imageIdList.first())
            .value_or(toolkit::PatientModule{});
    };
    const toolkit::PatientModule a = patient(ct), b = patient(pt);
    // A missing value never counts as a difference, so incomplete metadata alone raises no
    // objection.
    const auto differ = [](const QString &x, const QString &y) { return !x.isEmpty() && !y.isEmpty() && x != y; };
    // Names as people write them: case, spaces and the empty trailing components do not count.
    const auto name = [](QString n) {
        n = n.toUpper().simplified();
        // For example "a ^ b^^" becomes "A ^ B^^", then "A^B^^" after both replacements, and "A^B"
        // once the trailing carets are gone.
        n.replace(QStringLiteral(" ^"), QStringLiteral("^")).replace(QStringLiteral("^ "), QStringLiteral("^"));
        while (n.endsWith(QLatin1Char('^')))
            n.chop(1);
        return n;
    };
    const QString idA = a.patientId.trimmed(), idB = b.patientId.trimmed();
    // Equal known IDs pass even when the names differ. Differing IDs within one study pass unless
    // the names differ too.
    const bool idsDiffer = differ(idA, idB), namesDiffer = differ(name(a.patientName), name(b.patientName));
    const bool idUnknown = idA.isEmpty() || idB.isEmpty();
    // A PT over another patient's CT is a plainly wrong picture: both the ID and the name differ,
    // or the two studies name different patient IDs, or the names differ with no ID to go by.
    if ((idsDiffer && namesDiffer) || (ct->StudyInstanceUID != pt->StudyInstanceUID && idsDiffer) ||
        (idUnknown && namesDiffer))
        throw AppError(QStringLiteral("fusionDifferentPatients"), AppError::Toast);
    const auto frame = [](const SeriesPtr &s) {
        return Metadata::get<toolkit::ImagePlaneModule>(toolkit::modules::imagePlane, s->imageIdList.first())
            .value_or(toolkit::ImagePlaneModule{})
            .frameOfReferenceUID;
    };
    if (differ(frame(ct), frame(pt)))
        return Localisation::shared().translate(QStringLiteral("error.fusionFrameOfReferenceDiffers"));
    return std::nullopt;
}

// The item is taken by value, so the coroutine shares ownership of it while the load is suspended.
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
    // Looked up only after the load, as the grid may have changed meanwhile. If the CT view has no
    // volume yet, nothing is aligned now; its own load comes through here later and aligns the
    // others.
    const toolkit::VolumeViewport *ctView = ctItem ? ctItem->volumeViewport() : nullptr;
    if (!ctView || ctView->volumes().empty())
        co_return;
    for (const ViewportItemPtr &other : ViewportGridService::shared().getViewportsForMode(ViewportMode::Fusion)) {
        const auto axial = std::dynamic_pointer_cast<FusionViewportItem>(other);
        // MIP views keep their own camera.
        toolkit::VolumeViewport *view = axial && !axial->isMip ? axial->volumeViewport() : nullptr;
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
    // The callback holds the item by shared pointer, so the item lives at least as long as the
    // callback.
    bindElement(fusion, element, ViewportMode::Fusion, [this, fusion] { runForView(loadViewport(fusion)); });
}

} // namespace tavorin
