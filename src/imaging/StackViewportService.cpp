/*
 * Fills stack viewports with series, remembers how each series was last shown in each item, and
 * feeds the values that views observe. Binding an element runs fill, which picks a series and
 * starts loadViewport in the background. loadViewport saves the state of the series being left,
 * then restores what was remembered for the new one. A running ticket per item, raised by each
 * load and by the loss of the element, lets a load that resumes late see that it was overtaken.
 * The read-outs connect to signals of the engine viewport and write into an ObservableValue owned
 * by the view.
 */
#include "imaging/StackViewportService.h"

#include "app/Async.h"
#include "app/Log.h"
#include "displaysets/DisplaySetService.h"
#include "imaging/ImagingEngineService.h"
#include "imaging/ViewportGridService.h"
#include "toolkit/loading/Events.h"
#include "toolkit/loading/Metadata.h"
#include "toolkit/rendering/RenderingEngine.h"

#include <QPointer>

#include <cmath>

namespace tavorin {

namespace {

QCoro::Task<> loadInBackground(ViewportItemPtr item, SeriesPtr series) {
    QCoro::Task<> loading = StackViewportService::shared().loadViewport(std::move(item), std::move(series));
    co_await loading;
}

} // namespace

// ---- StackViewportService ----

StackViewportService &StackViewportService::shared() {
    static StackViewportService *instance = new StackViewportService;
    return *instance;
}

QCoro::Task<> StackViewportService::init() { co_return; }

// Looking up an unknown pair inserts a default entry. The reference points into the hash and may
// not survive a later insertion, so copy the entry before any wait, as loadViewport does.
ViewportStatusEntry &StackViewportService::getViewportStatusCache(const QString &viewportId, const QString &displaySetId) {
    return m_status[viewportId][displaySetId];
}

void StackViewportService::setViewportPropertyCache(const ViewportItemPtr &item) {
    const DisplaySet *set = item ? item->displaySet() : nullptr;
    toolkit::StackViewport *viewport = stackViewportOf(item);
    // Without a current image nothing is saved, so a viewport still waiting for its first image
    // does not overwrite an earlier entry.
    if (!set || !viewport || !viewport->currentImage())
        return;
    getViewportStatusCache(item->id(), set->id) = {viewport->currentImageId(), viewport->camera(), viewport->properties()};
}

QCoro::Task<> StackViewportService::loadViewport(ViewportItemPtr item, SeriesPtr series, std::optional<QString> imageId) {
    auto stackItem = std::dynamic_pointer_cast<StackViewportItem>(item);
    if (!stackItem || !stackItem->element)
        // English: "there is no element now"
        throw ViewportServiceError("当前没有element");
    // Saving comes before the new series is set, because the entry is filed under the item's
    // current display set. When the same series is loaded again, the entry saved here is the one
    // read back below.
    setViewportPropertyCache(item);
    stackItem->series = series;
    const ViewportStatusEntry entry = getViewportStatusCache(item->id(), series->id);
    const std::optional<QString> start = imageId ? imageId : entry.currentImageId;
    // indexOf gives -1 for an id that is not in the series, and max turns that into 0, the first
    // image; a found index such as 7 stays 7.
    const int index = start ? std::max<qsizetype>(series->imageIdList.indexOf(*start), 0) : 0;

    // With two loads of one item, the first holds ticket 1 and the second raises the stored number
    // to 2. When the first resumes it finds 2 and ends without touching the display.
    const quint64 ticket = ++m_loadTickets[item->id()];
    toolkit::RenderingEngine *engine = ImagingEngineService::shared().getRenderingEngine();
    const PublicViewportInput input = item->defaultPublicViewportInput();
    auto *created = new toolkit::StackViewport(input.viewportId, input.element, viewportBackgroundColor(false));
    // The engine takes ownership below and may destroy the viewport during the wait; the QPointer
    // then reads null, where the raw pointer would dangle.
    QPointer<toolkit::StackViewport> viewport = created;
    engine->enableElement(std::unique_ptr<toolkit::Viewport>(created));
    created->setPrefetchRadius(kPrefetchRadius);
    QCoro::Task<toolkit::StackLoad> stacking = created->setStack(series->imageIdList, index);
    const toolkit::StackLoad outcome = co_await stacking;
    // A later load of this item has replaced the viewport meanwhile: it wins.
    if (!viewport || m_loadTickets.value(item->id()) != ticket)
        co_return;
    // Superseded here means a scroll of this very viewport (only this call sets its stack)
    // before the first image showed: the remembered display still applies, and the background
    // follows with the first image that shows.
    if (entry.properties) {
        viewport->setProperties(*entry.properties);
        const auto paintBackground = [viewport] {
            if (!viewport)
                return;
            // The state at that moment: the user may have inverted again meanwhile.
            const toolkit::ImagePtr image = viewport->currentImage();
            const bool invert = viewport->properties().invert;
            // The background follows the user's inversion, not the image's own. Inverted with a
            // default of not inverted gives true; inverted with an inverted default gives false;
            // not inverted gives false in either case. Without an image, the invert flag alone
            // decides.
            viewport->setBackground(viewportBackgroundColor(invert && !(image && toolkit::defaultInvert(*image))));
        };
        // With an image present the background is painted now, otherwise once at the first image
        // that shows. The connection is single-shot, so later scrolling does not run it again.
        if (viewport->currentImage() || outcome == toolkit::StackLoad::Shown)
            paintBackground();
        else
            connect(viewport, &toolkit::StackViewport::stackNewImage, viewport, paintBackground, Qt::SingleShotConnection);
    } else {
        // The image's own display: MONOCHROME1 stays inverted as a reader expects.
        viewport->resetProperties();
    }
    if (entry.camera)
        viewport->setCamera(*entry.camera);
    viewport->requestRender();
}

void StackViewportService::fill(const std::shared_ptr<StackViewportItem> &item, const QList<ViewportItemPtr> &snapshot) {
    const QList<SeriesPtr> all = DisplaySetService::shared().allSeriesDisplaySets();
    SeriesPtr chosen;
    // The item keeps its series while the list still has it. The match is by id and the object is
    // taken from the current list, so a reloaded list replaces the old object.
    if (item->series)
        for (const SeriesPtr &s : all)
            if (s->id == item->series->id) {
                chosen = s;
                break;
            }
    if (!chosen) {
        // Only views still on screen count: items that left the grid hold series nobody sees.
        const QList<ViewportItemPtr> onScreen = ViewportGridService::shared().getCurrentViewportList();
        for (const SeriesPtr &s : all) {
            if (!s->hasImages())
                continue; // a report or waveform would leave the viewport loading forever
            // With A, B and C in the list and A shown by another item on screen, B is chosen.
            const bool shown = std::any_of(snapshot.cbegin(), snapshot.cend(), [&](const ViewportItemPtr &other) {
                return onScreen.contains(other) && other->displaySet() && other->displaySet()->id == s->id;
            });
            if (!shown) {
                chosen = s;
                break;
            }
        }
    }
    // No series is left for this item, so its viewport is disabled instead of showing an old one.
    if (!chosen) {
        ImagingEngineService::shared().getRenderingEngine()->disableElement(item->id());
        return;
    }
    // loadViewport sets the item's series before its first wait, so the next item to be filled
    // already finds this series taken.
    detach(loadInBackground(item, chosen));
}

void StackViewportService::useViewportElement(const ViewportItemPtr &item, QObject *element) {
    auto stackItem = std::dynamic_pointer_cast<StackViewportItem>(item);
    if (!stackItem || !element)
        return;
    stackItem->element = element;
    // Taken once at binding and reused by each later refill; fill therefore checks it against the
    // grid's current list.
    const QList<ViewportItemPtr> snapshot = ViewportGridService::shared().getCurrentViewportList();
    auto refill = [this, stackItem, snapshot] { fill(stackItem, snapshot); };
    if (DisplaySetService::shared().data())
        refill();
    // The element is the context object, so refills end when it is destroyed.
    connect(&DisplaySetService::shared(), &DisplaySetService::allSeriesChanged, element, refill);
    // The view goes away with its element: remember where the user was, then blank the viewport.
    connect(element, &QObject::destroyed, this, [this, stackItem] {
        // The state must be saved before disableElement, which takes away the viewport it is read
        // from.
        setViewportPropertyCache(stackItem);
        // Raising the ticket makes a load still waiting for this item stop at its check.
        ++m_loadTickets[stackItem->id()];
        if (stackItem->hasEngineViewport())
            ImagingEngineService::shared().getRenderingEngine()->disableElement(stackItem->id());
    });
}

void StackViewportService::jumpToImage(const QString &imageId) {
    ViewportGridService &grid = ViewportGridService::shared();
    // Nothing to do when the selected viewport already shows the image; without this, an earlier
    // viewport holding the same image could take the selection.
    if (const auto selected = std::dynamic_pointer_cast<StackViewportItem>(grid.selectedViewport()))
        if (selected->currentImageId() == imageId)
            return;
    for (const ViewportItemPtr &item : grid.getCurrentViewportList()) {
        if (!item->includeImageId(imageId))
            continue;
        // The coroutine lambda has no captures: they would die with the temporary lambda at the
        // end of the statement, while parameters are copied into the coroutine's own frame. The
        // item is selected at once, without waiting for the image.
        if (toolkit::StackViewport *viewport = stackViewportOf(item))
            detach([](QPointer<toolkit::StackViewport> v, int index) -> QCoro::Task<> {
                QCoro::Task<toolkit::StackLoad> showing = v->setImageIdIndex(index);
                co_await showing;
            }(viewport, int(viewport->imageIds().indexOf(imageId))));
        grid.selectViewport(item);
        return;
    }
    // No viewport holds the image, so its series replaces the one in the selected viewport,
    // starting at that image. An id that belongs to no series changes nothing.
    const SeriesPtr series = DisplaySetService::shared().getDisplaySetWithImageId(imageId);
    if (!series)
        return;
    detach([](ViewportItemPtr item, SeriesPtr s, QString id) -> QCoro::Task<> {
        QCoro::Task<> loading = StackViewportService::shared().loadViewport(std::move(item), std::move(s), id);
        co_await loading;
    }(grid.selectedViewport(), series, imageId));
}

void StackViewportService::resetViewport(const ViewportItemPtr &item) {
    toolkit::StackViewport *viewport = stackViewportOf(item);
    if (!viewport)
        return;
    // The image returns to its own default display, so no user inversion remains and the
    // background goes back to the normal colour. The remembered entry is not cleared here; the
    // next save overwrites it.
    viewport->resetProperties();
    viewport->setBackground(viewportBackgroundColor(false));
    viewport->resetCamera();
}

ObservableValue *StackViewportService::useViewportLoading(const ViewportItemPtr &item, QObject *view) {
    auto *value = new ObservableValue(view, false);
    followViewport<toolkit::StackViewport>(item, view, [value](toolkit::StackViewport *viewport) {
        QObject::connect(viewport, &toolkit::StackViewport::stackViewportScroll, value, [value] { value->set(true); });
        QObject::connect(viewport, &toolkit::StackViewport::stackNewImage, value, [value] { value->set(false); });
        // A failed image or a cleared stack must end the loading state too, or the value would
        // stay true with no new image to reset it.
        QObject::connect(viewport, &toolkit::StackViewport::stackImageFailed, value, [value] { value->set(false); });
        QObject::connect(viewport, &toolkit::StackViewport::stackCleared, value, [value] { value->set(false); });
    });
    return value;
}

ObservableValue *StackViewportService::useViewportInvert(const ViewportItemPtr &item, QObject *view) {
    auto *value = new ObservableValue(view);
    followViewport<toolkit::StackViewport>(item, view, [value](toolkit::StackViewport *viewport) {
        // Reads the state from the viewport, not from the signal's arguments, so one handler
        // serves both signals. Repeats of the same value are dropped by ObservableValue::set.
        const auto report = [value, viewport] { value->set(viewport->properties().invert); };
        QObject::connect(viewport, &toolkit::StackViewport::voiModified, value, report);
        QObject::connect(viewport, &toolkit::StackViewport::propertiesModified, value, report);
    });
    return value;
}

ObservableValue *StackViewportService::useViewportCurrentImage(const ViewportItemPtr &item, QObject *view) {
    auto *value = new ObservableValue(view);
    followViewport<toolkit::StackViewport>(
        item, view,
        [value](toolkit::StackViewport *viewport) {
            // A frame that failed is the current one too: the read-outs name it, not the last shown.
            const auto show = [value, viewport](const QString &imageId, int index) {
                const std::optional<DicomTagRecord> instance = DisplaySetService::shared().getInstanceWithImageId(imageId);
                if (!instance) {
                    value->set({});
                    return;
                }
                // The index counts from 0 and the read-out from 1: index 0 in a stack of 120 is
                // reported as image 1 of 120.
                value->set(QVariant::fromValue(CurrentImageInfo{*instance, int(viewport->imageIds().size()), index + 1}));
            };
            QObject::connect(viewport, &toolkit::StackViewport::stackNewImage, value, show);
            QObject::connect(viewport, &toolkit::StackViewport::stackImageFailed, value,
                             [show](const QString &imageId, int index, const QString &) { show(imageId, index); });
            QObject::connect(viewport, &toolkit::StackViewport::stackCleared, value, [value] { value->set({}); });
        },
        [value] { value->set({}); });
    return value;
}

ObservableValue *StackViewportService::useViewportOrientationMarkers(const ViewportItemPtr &item, QObject *view) {
    auto *value = new ObservableValue(view);
    followViewport<toolkit::StackViewport>(
        item, view,
        [value](toolkit::StackViewport *viewport) {
            // The markers are worked out at each camera change, from the plane of the image
            // current at that moment, since they depend on both.
            QObject::connect(viewport, &toolkit::StackViewport::cameraModified, value,
                             [value, viewport](const toolkit::Camera &camera) {
                                 const auto plane = toolkit::Metadata::get<toolkit::ImagePlaneModule>(
                                     toolkit::modules::imagePlane, viewport->currentImageId());
                                 if (!plane || !plane->imageOrientationPatient) {
                                     value->set({});
                                     return;
                                 }
                                 // The six numbers are the row direction followed by the column
                                 // direction: 1, 0, 0, 0, 1, 0 splits into (1, 0, 0) and (0, 1,
                                 // 0).
                                 const auto &o = *plane->imageOrientationPatient;
                                 value->set(QVariant::fromValue(
                                     stackOrientationMarkers({o[0], o[1], o[2]}, {o[3], o[4], o[5]}, camera)));
                             });
        },
        [value] { value->set({}); });
    return value;
}

} // namespace tavorin
