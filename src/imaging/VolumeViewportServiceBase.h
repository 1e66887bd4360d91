#pragma once

#include "imaging/ViewportServiceBase.h"

#include <QCoroTask>
#include <QList>

namespace tavorin {

// The bytes the voxels of the series' volume take: from its images' metadata when all of it is
// known, else from its instances' rows, columns and frames at two bytes a voxel, the least a
// volume stores.
double volumeBytesOf(const SeriesDisplaySet &series);
// Throws AppError "volumeTooLarge" (a toast naming the series, their size and the budget) when
// the volumes of these series, held together, would pass the volume cache's budget. Asked before
// a volume mode is entered, so that nothing changes for a series that cannot be shown.
void refuseVolumesPastBudget(const QList<SeriesPtr> &series);

// Loading and read-outs shared by the volume modes (MPR, fusion, 3D). It keeps nothing of its
// own: a volume viewport shows its item's display sets, volume inputs and volume properties,
// and the volumes live in the toolkit's volume cache. UI thread only.
class VolumeViewportServiceBase : public ViewportServiceBase {
    Q_OBJECT

public:
    using ViewportServiceBase::ViewportServiceBase;

    // Shows the display sets' volumes in the item: takes a cached volume with as many images as
    // its display set, else creates and caches one, and starts its loading without waiting for
    // the slices; then enables the item's engine viewport (replacing one of its id), gives it the
    // volumes, records and applies the item's volume properties and renders. Throws
    // "当前没有element" when the item has no element (nothing changes then).
    QCoro::Task<> loadVolumeViewport(ViewportItemPtr item, QList<SeriesPtr> displaySets);

    // bool: the engine viewport has not rendered its volumes (yet).
    ObservableValue *useViewportLoading(const ViewportItemPtr &item, QObject *view);
    // bool, none until the viewport is enabled; keeps the background in step (white inverted).
    ObservableValue *useViewportInvert(const ViewportItemPtr &item, QObject *view);
    // CurrentImageInfo: the slice number and count; the instance only while the plane is an
    // acquired image of the item's one display set.
    ObservableValue *useViewportCurrentImage(const ViewportItemPtr &item, QObject *view);
    // OrientationMarkers from the camera, or none.
    ObservableValue *useViewportOrientationMarkers(const ViewportItemPtr &item, QObject *view);

    // Restores the volumes' default properties and the camera, keeping the slice.
    void resetViewport(const ViewportItemPtr &item) override;

protected:
    // Binds the item to its view's element: `load` runs now when the mode is `mode` and at each
    // later switch to it, for as long as the element lives; the engine viewport goes with it.
    void bindElement(const std::shared_ptr<VolumeViewportItem> &item, QObject *element, ViewportMode mode,
                     std::function<void()> load);
    // The series of the viewport selected now (on a switch of mode: the previous mode's), when it
    // has images; else null.
    static SeriesPtr seriesOfSelectedViewport();
    // Selects the first item of the mode whose display set holds the image and shows its slice;
    // false when none holds it.
    static bool jumpToFirstHolding(ViewportMode mode, const QString &imageId);
    // Shows the slice of the item's viewport that holds the image; false when it shows no volume
    // holding it.
    static bool jumpToSliceOfImage(const ViewportItemPtr &item, const QString &imageId);
};

} // namespace tavorin
