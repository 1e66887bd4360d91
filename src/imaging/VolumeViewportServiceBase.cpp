/*
 * Shows series as volumes and keeps the views around them informed. A load finds or creates a
 * volume for each series in the shared cache, enables a new engine viewport for the item and lets
 * slices stream in while it is on screen. The read-outs bind through followViewport and so move on
 * to each newly enabled viewport. bindElement ties loading to the grid's mode and teardown to the
 * life of the element, while the jump methods lead from an image id to a viewport and its slice.
 */
#include "imaging/VolumeViewportServiceBase.h"

#include "app/Async.h"
#include "app/Errors.h"
#include "displaysets/DisplaySetService.h"
#include "imaging/ImagingEngineService.h"
#include "imaging/ViewportGridService.h"
#include "toolkit/loading/Metadata.h"
#include "toolkit/rendering/RenderingEngine.h"
#include "toolkit/rendering/ThreeDViewport.h"
#include "toolkit/volume/PlaneImage.h"
#include "toolkit/volume/VolumeCache.h"

#include <QPointer>

namespace tavorin {

namespace {

QColor colorOf(const std::array<double, 3> &rgb) { return QColor::fromRgbF(float(rgb[0]), float(rgb[1]), float(rgb[2])); }

// The series as the user knows it in a sentence: its description, else its UID.
QString nameOf(const SeriesDisplaySet &series) {
    // Trimming makes a description of blanks count as empty, so the UID is shown instead of a gap.
    const QString description = series.description.value_or(QString()).trimmed();
    return description.isEmpty() ? series.SeriesInstanceUID : description;
}

AppError tooLarge(const QString &names, double bytes, qint64 budget) {
    return AppError(QStringLiteral("volumeTooLarge"), AppError::Toast, {},
                    {names, toolkit::byteSizeText(bytes), toolkit::byteSizeText(double(budget))});
}

// The volume the display set's slices stream into: the cached one when it holds as many images,
// else a new one; its loading is started (loading a loaded volume does nothing). Images that make
// no volume are refused with the toolkit's sentence in an error toast; a volume past the cache's
// budget in the translated toast that the toolbar gives before a mode is entered.
QCoro::Task<std::shared_ptr<toolkit::StreamingImageVolume>> volumeOf(SeriesPtr set) {
    toolkit::VolumeCache &cache = toolkit::VolumeCache::shared();
    std::shared_ptr<toolkit::StreamingImageVolume> volume = cache.getVolume(set->volumeId());
    // Only the number of images is compared: a cached volume of 120 images no longer serves a
    // series that has grown to 121.
    if (!volume || volume->imageIds().size() != set->imageIdList.size()) {
        QString refusal;
        try {
            QCoro::Task<std::shared_ptr<toolkit::StreamingImageVolume>> creating =
                cache.createAndCacheVolume(set->volumeId(), QStringList(set->imageIdList));
            volume = co_await creating;
        } catch (const toolkit::VolumeTooLargeError &e) {
            throw tooLarge(nameOf(*set), e.bytes, e.maximumBytes);
        } catch (const toolkit::VolumeGeometryError &e) {
            refusal = QString::fromUtf8(e.what());
        } catch (const toolkit::ImageLoadError &e) {
            refusal = QString::fromUtf8(e.what());
        }
        if (!volume)
            throw AppError(QStringLiteral("volumeNotMade"), AppError::Toast, refusal);
    }
    // Loading is started but not awaited, so the caller can show the volume while slices are still
    // arriving.
    volume->load();
    co_return volume;
}

} // namespace

double volumeBytesOf(const SeriesDisplaySet &series) {
    if (const std::optional<double> known = toolkit::StreamingImageVolume::knownVoxelBytes(QStringList(series.imageIdList)))
        return *known;
    // With no known size, count rows x columns x frames x 2 bytes over the instances with pixels:
    // 200 single-frame images of 512 x 512 come to 200 x 524,288 = 104,857,600 bytes.
    double bytes = 0;
    for (const DicomTagRecord &instance : series.instanceList)
        if (instance.hasPixels())
            bytes += *instance.Rows * *instance.Columns * instance.frameCount() * 2;
    return bytes;
}

// The sizes are added up before the comparison: with a budget of 1000 MB, series of 600 and 500 MB
// are refused together although each fits alone. A sum equal to the budget passes. What the cache
// already holds is not counted.
void refuseVolumesPastBudget(const QList<SeriesPtr> &series) {
    const qint64 budget = toolkit::VolumeCache::shared().maximumSizeBytes();
    double bytes = 0;
    QStringList names;
    for (const SeriesPtr &set : series) {
        bytes += volumeBytesOf(*set);
        names << nameOf(*set);
    }
    if (bytes > double(budget))
        throw tooLarge(names.join(QStringLiteral(" + ")), bytes, budget);
}

// The arguments are taken by value so that they stay alive in the coroutine's frame while it
// waits. An exception from volumeOf ends the load before a new engine viewport is created.
QCoro::Task<> VolumeViewportServiceBase::loadVolumeViewport(ViewportItemPtr item, QList<SeriesPtr> displaySets) {
    auto volumeItem = std::dynamic_pointer_cast<VolumeViewportItem>(item);
    if (!volumeItem || !volumeItem->element)
        // English: "there is no element now"
        throw ViewportServiceError("当前没有element");
    // Stored before the first wait, while the viewport's input is read from the item after the
    // last one: if series B is asked for while A is still being prepared, A's load finds B named
    // and shows B.
    volumeItem->displaySetList = displaySets;
    std::vector<std::shared_ptr<toolkit::StreamingImageVolume>> volumes;
    for (const SeriesPtr &set : displaySets) {
        QCoro::Task<std::shared_ptr<toolkit::StreamingImageVolume>> finding = volumeOf(set);
        volumes.push_back(co_await finding);
    }

    // The viewport shows what the item names at this moment: a later load of the item that
    // ended first is shown again, not undone.
    const PublicViewportInput input = item->defaultPublicViewportInput();
    const toolkit::PlaneDirections &orientation = planeDirections(input.orientation.value_or(Orientation::Axial));
    auto *created = input.type == ViewportType::Volume3D
                        ? new toolkit::ThreeDViewport(input.viewportId, input.element, orientation, colorOf(input.background))
                        : new toolkit::VolumeViewport(input.viewportId, input.element, orientation, colorOf(input.background));
    // The engine takes ownership; created stays a plain pointer for the steps below. Enabling
    // comes before the volumes and properties are set, so views that bind on enabling can hear the
    // signals of those steps.
    ImagingEngineService::shared().getRenderingEngine()->enableElement(std::unique_ptr<toolkit::Viewport>(created));
    created->setVolumes(volumeItem->volumeInputArray());
    for (const auto &[volumeId, properties] : volumeItem->volumePropertiesMap()) {
        created->setDefaultProperties(properties, volumeId);
        created->setProperties(properties, volumeId);
    }
    // Slices keep arriving while the viewport is on screen.
    for (const auto &volume : volumes) {
        // created is the receiver, so these connections end with the viewport even when the cached
        // volume lives on.
        connect(volume.get(), &toolkit::StreamingImageVolume::sliceLoaded, created, &toolkit::VolumeViewport::notifySlicesLoaded);
        connect(volume.get(), &toolkit::StreamingImageVolume::loadFinished, created, &toolkit::VolumeViewport::notifySlicesLoaded);
    }
    // A volume that was already loaded sends no more slices, so the picture has to be asked for.
    created->requestRender();
}

ObservableValue *VolumeViewportServiceBase::useViewportLoading(const ViewportItemPtr &item, QObject *view) {
    auto *value = new ObservableValue(view, false);
    followViewport<toolkit::VolumeViewport>(item, view, [value](toolkit::VolumeViewport *viewport) {
        // Any status but "rendered" counts as loading. The status is also read once at binding,
        // because a viewport already on screen may send no further signal.
        const auto report = [value](const QString &status) { value->set(status != QLatin1String("rendered")); };
        report(viewport->viewportStatus());
        QObject::connect(viewport, &toolkit::VolumeViewport::viewportStatusChanged, value, report);
    });
    return value;
}

ObservableValue *VolumeViewportServiceBase::useViewportInvert(const ViewportItemPtr &item, QObject *view) {
    auto *value = new ObservableValue(view);
    followViewport<toolkit::VolumeViewport>(item, view, [value](toolkit::VolumeViewport *viewport) {
        const auto report = [value, viewport] {
            const bool invert = viewport->properties().invert;
            value->set(invert);
            // Properties can change without invertViewport, as in resetViewport, so the background
            // is brought into line here, and written only when it differs.
            if (viewport->background() != viewportBackgroundColor(invert))
                viewport->setBackground(viewportBackgroundColor(invert));
        };
        report();
        QObject::connect(viewport, &toolkit::VolumeViewport::propertiesModified, value, report);
    });
    return value;
}

ObservableValue *VolumeViewportServiceBase::useViewportCurrentImage(const ViewportItemPtr &item, QObject *view) {
    auto *value = new ObservableValue(view);
    auto volumeItem = std::dynamic_pointer_cast<VolumeViewportItem>(item);
    followViewport<toolkit::VolumeViewport>(
        item, view,
        [value, volumeItem](toolkit::VolumeViewport *viewport) {
            QObject::connect(viewport, &toolkit::VolumeViewport::volumeNewImage, value,
                             [value, volumeItem, viewport](int sliceIndex, int numberOfSlices) {
                                 // sliceIndex counts from 0 and the read-out from 1: index 11 of
                                 // 40 slices is image 12 of 40.
                                 CurrentImageInfo info{std::nullopt, numberOfSlices, sliceIndex + 1};
                                 const std::optional<int> k = viewport->currentImageIdIndex();
                                 const std::vector<toolkit::VolumeInput> inputs = viewport->volumes();
                                 // With several series on show no single instance describes the
                                 // picture, so the position and count are then reported without
                                 // one. The same happens when the viewport gives no image index.
                                 const bool single = volumeItem && volumeItem->displaySetList &&
                                                     volumeItem->displaySetList->size() == 1;
                                 if (single && k && !inputs.empty())
                                     if (const auto volume = toolkit::VolumeCache::shared().getVolume(inputs.front().volumeId))
                                         info.instance = DisplaySetService::shared().getInstanceWithImageId(volume->imageIdOfSlice(*k));
                                 value->set(QVariant::fromValue(info));
                             });
        },
        [value] { value->set({}); });
    return value;
}

ObservableValue *VolumeViewportServiceBase::useViewportOrientationMarkers(const ViewportItemPtr &item, QObject *view) {
    // The markers appear with the first camera signal after binding and are cleared when the
    // viewport is disabled.
    auto *value = new ObservableValue(view);
    followViewport<toolkit::VolumeViewport>(
        item, view,
        [value](toolkit::VolumeViewport *viewport) {
            QObject::connect(viewport, &toolkit::VolumeViewport::cameraModified, value,
                             [value](const toolkit::VolumeCamera &camera) {
                                 value->set(QVariant::fromValue(volumeOrientationMarkers(camera.viewUp, camera.viewPlaneNormal)));
                             });
        },
        [value] { value->set({}); });
    return value;
}

void VolumeViewportServiceBase::resetViewport(const ViewportItemPtr &item) {
    auto volumeItem = std::dynamic_pointer_cast<VolumeViewportItem>(item);
    toolkit::VolumeViewport *viewport = volumeViewportOf(item);
    if (!volumeItem || !viewport)
        return;
    for (const SeriesPtr &set : volumeItem->displaySetList.value_or(QList<SeriesPtr>{}))
        viewport->resetProperties(set->volumeId());
    // The slice index is read before the camera reset and put back after it, so the user stays on
    // the slice whatever the reset does to the position.
    const int slice = viewport->currentSliceIndex();
    viewport->resetCamera();
    viewport->setSliceIndex(slice);
    viewport->requestRender();
}

void VolumeViewportServiceBase::bindElement(const std::shared_ptr<VolumeViewportItem> &item, QObject *element,
                                            ViewportMode mode, std::function<void()> load) {
    // Set before load may run, since loadVolumeViewport refuses an item without an element.
    item->element = element;
    if (ViewportGridService::shared().currentViewportMode() == mode)
        load();
    // element is the context, so a view that is gone loads nothing on a later change of mode. Each
    // return to the mode loads again.
    connect(&ViewportGridService::shared(), &ViewportGridService::currentViewportModeChanged, element,
            guarded([load, mode](ViewportMode now) {
                if (now == mode)
                    load();
            }));
    // The view goes away with its element: so does the engine viewport it hosted.
    connect(element, &QObject::destroyed, this, [item, element] {
        // By the time an old element is destroyed, the item may already have a viewport on a new
        // one, which must stay. Only a viewport whose element is gone or is this very one is
        // disabled. The captured pointer is compared, not dereferenced.
        toolkit::VolumeViewport *viewport = item->volumeViewport();
        if (viewport && (!viewport->element() || viewport->element() == element))
            ImagingEngineService::shared().getRenderingEngine()->disableElement(item->id());
    });
}

SeriesPtr VolumeViewportServiceBase::seriesOfSelectedViewport() {
    const ViewportItemPtr &selected = ViewportGridService::shared().selectedViewport();
    const DisplaySet *set = selected ? selected->displaySet() : nullptr;
    // first() must not be called on an empty list, so a display set without images ends here.
    if (!set || !set->hasImages())
        return nullptr;
    return DisplaySetService::shared().getDisplaySetWithImageId(set->imageIdList.first());
}

bool VolumeViewportServiceBase::jumpToFirstHolding(ViewportMode mode, const QString &imageId) {
    ViewportGridService &grid = ViewportGridService::shared();
    for (const ViewportItemPtr &item : grid.getViewportsForMode(mode)) {
        const DisplaySet *set = item->displaySet();
        if (!set || set->imageIdList.indexOf(imageId) < 0)
            continue;
        // True tells the caller that a viewport of the mode holds the image and is now selected,
        // whether or not it could be moved to the slice. When none holds it, the selection is left
        // unchanged.
        grid.selectViewport(item);
        jumpToSliceOfImage(item, imageId);
        return true;
    }
    return false;
}

bool VolumeViewportServiceBase::jumpToSliceOfImage(const ViewportItemPtr &item, const QString &imageId) {
    toolkit::VolumeViewport *viewport = volumeViewportOf(item);
    if (!viewport)
        return false;
    for (const toolkit::VolumeInput &input : viewport->volumes()) {
        // A volume that is no longer cached is passed over like one without the image; the next
        // input may still hold it.
        const auto volume = toolkit::VolumeCache::shared().getVolume(input.volumeId);
        if (!volume || !volume->imageIds().contains(imageId))
            continue;
        // The centre of the image's slice, whichever way the viewport looks; in a volume resampled
        // to even gaps, the centre of the image's own plane.
        std::optional<toolkit::Vec3> centre;
        if (const int k = volume->sliceOfImageId(imageId); k >= 0) {
            const toolkit::VolumeGeometry &g = input.volume->geometry();
            // Indices start at 0, so the middle of 512 columns is 511 / 2.0 = 255.5, halfway
            // between columns 255 and 256.
            centre = g.indexToWorld({(g.columns() - 1) / 2.0, (g.rows() - 1) / 2.0, double(k)});
        } else if (const auto plane = toolkit::Metadata::get<toolkit::ImagePlaneModule>(toolkit::modules::imagePlane, imageId)) {
            if (const std::optional<toolkit::PlaneGrid> grid = toolkit::gridOfPlane(*plane))
                centre = grid->centre();
        }
        if (!centre)
            continue;
        // The point is turned into an index along this viewport's own direction: looking along the
        // stack that is the image's slice, in another orientation the slice through the image's
        // centre.
        viewport->setSliceIndex(viewport->sliceIndexAt(*centre));
        return true;
    }
    return false;
}

} // namespace tavorin
