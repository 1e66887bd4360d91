#pragma once

#include "imaging/VolumeViewportServiceBase.h"

#include <QCoroTask>

namespace tavorin {

// The mpr mode: one series as a volume in the axial, coronal and sagittal viewports of a 1 x 3
// grid (items mpr-1-1, mpr-1-2, mpr-1-3), which share one cached volume.
// One instance for the whole run, reached through shared(); UI thread only.
class MPRViewportService : public VolumeViewportServiceBase {
    Q_OBJECT

public:
    static MPRViewportService &shared();

    // Runs once at start-up, in the fixed order of the service registry.
    QCoro::Task<> init();

    // loadVolumeViewport with that one display set.
    QCoro::Task<> loadViewport(ViewportItemPtr item, SeriesPtr displaySet);
    // The display set in all three MPR items at once; ends when all three have loaded.
    QCoro::Task<> loadMPRViewports(SeriesPtr displaySet);
    // Selects the first MPR item (axial, coronal, sagittal) whose display set holds the image and
    // shows its slice; else throws AppError "measurementNotInViewport" (toast) and moves nothing.
    void jumpToImage(const QString &imageId) override;
    // Binds the item to its view's element: whenever the mode is mpr (now, and at each later
    // switch to it) loads the display set of the viewport selected at that time; the engine
    // viewport goes when the element does.
    void useViewportElement(const ViewportItemPtr &item, QObject *element);

private:
    MPRViewportService() = default;
};

} // namespace tavorin
