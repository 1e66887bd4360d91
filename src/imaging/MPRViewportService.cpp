/*
 * Loads one series as a volume into the MPR viewports and turns them to a requested image. Loading
 * goes through the base class's loadVolumeViewport, for one item or for all items of the mode
 * together. A jump takes one of two ways, depending on the image id: for a plane cut from a volume
 * it picks the view that faces the plane best and sets its camera; other ids go to
 * jumpToFirstHolding. Both ways throw the same AppError when no viewport fits.
 */
#include "imaging/MPRViewportService.h"

#include "app/Async.h"
#include "app/Errors.h"
#include "displaysets/DisplaySetService.h"
#include "imaging/ImagingEngineService.h"
#include "imaging/ViewportGridService.h"
#include "toolkit/rendering/RenderingEngine.h"
#include "toolkit/rendering/VolumeViewport.h"
#include "toolkit/volume/PlaneImage.h"

#include <QPointer>

namespace tavorin {

MPRViewportService &MPRViewportService::shared() {
    static MPRViewportService *instance = new MPRViewportService;
    return *instance;
}

QCoro::Task<> MPRViewportService::init() { co_return; }

QCoro::Task<> MPRViewportService::loadViewport(ViewportItemPtr item, SeriesPtr displaySet) {
    QCoro::Task<> loading = loadVolumeViewport(std::move(item), {std::move(displaySet)});
    co_await loading;
}

QCoro::Task<> MPRViewportService::loadMPRViewports(SeriesPtr displaySet) {
    // All three start before any is awaited; the volume cache hands them one creation.
    std::vector<QCoro::Task<>> loads;
    for (const ViewportItemPtr &item : ViewportGridService::shared().getViewportsForMode(ViewportMode::Mpr))
        loads.push_back(loadViewport(item, displaySet));
    std::exception_ptr failure;
    // Each load is awaited even after one has failed, so none is still running when this ends. The
    // first failure is rethrown and later ones are dropped.
    for (QCoro::Task<> &load : loads) {
        try {
            co_await load;
        } catch (...) {
            if (!failure)
                failure = std::current_exception();
        }
    }
    if (failure)
        std::rethrow_exception(failure);
}

void MPRViewportService::jumpToImage(const QString &imageId) {
    ViewportGridService &grid = ViewportGridService::shared();
    if (const auto plane = toolkit::parsePlaneImageId(imageId)) {
        // A plane cut from the volume: the view looking most nearly along it turns to it.
        const toolkit::PlaneGrid &g = plane->second;
        const toolkit::Vec3 normal = g.normal();
        ViewportItemPtr best;
        // Below any absolute value, so the first eligible view is taken even when its product is
        // 0.
        double closest = -1;
        for (const ViewportItemPtr &item : grid.getViewportsForMode(ViewportMode::Mpr)) {
            const auto *volumeItem = dynamic_cast<const VolumeViewportItem *>(item.get());
            const toolkit::VolumeViewport *viewport = volumeItem ? volumeItem->volumeViewport() : nullptr;
            if (!viewport || !item->displaySet() || item->displaySet()->volumeId() != plane->first)
                continue;
            // Opposite normals describe the same plane, hence the absolute value: products of 0.2,
            // -0.9 and 0.3 make the second view win. On a tie the earlier view stays.
            if (const double along = std::abs(toolkit::dot(viewport->camera().viewPlaneNormal, normal)); along > closest) {
                closest = along;
                best = item;
            }
        }
        if (!best)
            throw AppError(QStringLiteral("measurementNotInViewport"), AppError::Toast);
        grid.selectViewport(best);
        toolkit::VolumeViewport *viewport = static_cast<VolumeViewportItem *>(best.get())->volumeViewport();
        toolkit::VolumeCamera camera = viewport->camera();
        // The grid's rows run along the screen's right, its columns down (VolumeViewport::planeGrid).
        camera.viewPlaneNormal = toolkit::cross(g.column, g.row);
        // Columns run down the screen and viewUp points up, hence the minus. Row (1,0,0) and
        // column (0,1,0) give viewUp (0,-1,0) and, above, the normal (0,0,-1).
        camera.viewUp = toolkit::scale(g.column, -1);
        camera.focalPoint = g.centre();
        viewport->setCamera(camera);
        return;
    }
    if (!jumpToFirstHolding(ViewportMode::Mpr, imageId))
        throw AppError(QStringLiteral("measurementNotInViewport"), AppError::Toast);
}

void MPRViewportService::useViewportElement(const ViewportItemPtr &item, QObject *element) {
    auto mprItem = std::dynamic_pointer_cast<MPRViewportItem>(item);
    if (!mprItem || !element)
        return;
    // The callback holds the item by shared pointer and asks for the series only when it runs, so
    // it follows the selection of that moment.
    bindElement(mprItem, element, ViewportMode::Mpr, [this, mprItem] {
        // The series of the viewport selected at the switch (still the previous mode's).
        if (const SeriesPtr series = seriesOfSelectedViewport())
            runForView(loadViewport(mprItem, series));
    });
}

} // namespace tavorin
