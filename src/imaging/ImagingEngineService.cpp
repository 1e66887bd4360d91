/*
 * Prepares the imaging toolkit at start-up, then gives the viewing code its rendering engine, its
 * prefetch queue and its thumbnails. Prefetches and thumbnails both go through the toolkit's
 * request pool, under separate request types. Prefetches share one stop flag: the first image that
 * does not fit the cache sets it, and requests that run after that return without loading until
 * cacheImages clears it. Thumbnails are rendered off the UI thread and written into an
 * ImageString, which may have gone with its view by then.
 */
#include "imaging/ImagingEngineService.h"

#include "toolkit/volume/PlaneImage.h"

#include "app/Async.h"
#include "app/ErrorRouting.h"
#include "app/Log.h"
#include "displaysets/PetScalingProvider.h"
#include "imaging/ColorMapTable.h"
#include "toolkit/Toolkit.h"
#include "toolkit/loading/DecodeWorkers.h"
#include "toolkit/loading/ImageCache.h"
#include "toolkit/loading/Metadata.h"
#include "toolkit/loading/RequestPool.h"
#include "toolkit/loading/WadoUriLoader.h"
#include "toolkit/rendering/ImageRendering.h"
#include "toolkit/rendering/RenderingEngine.h"

#include "app/DecodeJournal.h"

#include <QCoroFuture>
#include <QThread>
#include <QtConcurrent>

namespace tavorin {

namespace {

// Set when a prefetched image did not fit beside what the cache holds: the requests still queued
// then end without loading, until the next cacheImages. UI thread only.
bool prefetchStopped = false;

QCoro::Task<> prefetch(QString imageId) {
    // The destructor reports the end on the early return and on an exception from the load as
    // well, so a prefetch that ran is reported once, however it ended.
    struct Finished {
        ~Finished() { DecodeJournal::shared().prefetchFinished(); }
    } finished; // failed or not
    if (prefetchStopped)
        co_return;
    toolkit::ImageCache &cache = toolkit::ImageCache::shared();
    QCoro::Task<toolkit::ImagePtr> loading = cache.loadAndCacheImage(imageId, {-5, toolkit::RequestType::Prefetch, false});
    const toolkit::ImagePtr image = co_await loading;
    // The size is known only after the load, so the fit is tested here. The flag is read again
    // because several prefetches run at once and another may have set it during the wait; without
    // that, the log line and the signal would repeat.
    if (!prefetchStopped && !cache.contains(imageId) && !cache.fits(image->sizeInBytes())) {
        prefetchStopped = true;
        qCInfo(lcApp) << "prefetch stops: the image cache is full with" << cache.imageCount() << "images";
        emit ImagingEngineService::shared().prefetchStoppedAtFullCache(cache.imageCount());
    }
}

// The QPointer turns null when the view, and with it the value, is destroyed during the wait.
QCoro::Task<> fillImageString(QPointer<ImageString> value, QString imageId) {
    try {
        QCoro::Task<QString> making = ImagingEngineService::shared().imageString(imageId);
        QString url = co_await making;
        if (value)
            value->setValue(url);
    } catch (const std::exception &e) {
        // The failure ends here: the value stays empty and emits nothing.
        qCWarning(lcApp) << "no thumbnail for" << imageId << ":" << e.what();
    }
}

} // namespace

void ImageString::setValue(const QString &value) {
    if (value == m_value)
        return;
    m_value = value;
    emit changed(m_value);
}

ImagingEngineService &ImagingEngineService::shared() {
    static ImagingEngineService *instance = new ImagingEngineService;
    return *instance;
}

int ImagingEngineService::decodeWorkers(std::optional<int> logicalProcessors) {
    return toolkit::decodeWorkerCount(logicalProcessors);
}

QCoro::Task<> ImagingEngineService::init() {
    using namespace toolkit;
    // 2 * 1073741824 = 2147483648 bytes, one more than a 32-bit int can hold, hence the qint64
    // constant.
    ImageCache::shared().setMaximumSizeBytes(kImageCacheLimit);
    Metadata::addProvider(&PetScalingProvider::get, PetScalingProvider::kPriority);
    initCore();
    const int processors = QThread::idealThreadCount();
    // A count of zero or less is passed on as "not reported".
    DecodeWorkers::setWorkerCount(decodeWorkerCount(processors > 0 ? std::optional<int>(processors) : std::nullopt));
    WadoUriLoader::install();
    toolkit::installPlaneImageMetadata();
    // The application's colour maps, before any viewport asks for one by name.
    registerColorMaps();
    // Volume loaders and the tool layer join here with the viewing modes that need them.
    runtimeSettings().useCursors = true;
    RequestPool &pool = RequestPool::shared();
    // The limits are per request type, so a long prefetch queue does not use up the slots of
    // interaction or thumbnails.
    pool.setMaxSimultaneousRequests(RequestType::Interaction, 6);
    pool.setMaxSimultaneousRequests(RequestType::Thumbnail, 6);
    pool.setMaxSimultaneousRequests(RequestType::Prefetch, 5);
    pool.setMaxSimultaneousRequests(RequestType::Compute, 15);
    // A failed load nobody awaits is an unhandled failure: logged and reported.
    pool.setFailureHandler([](const QString &, std::exception_ptr error) { handleUnhandledFailure(error); });
    co_return;
}

toolkit::RenderingEngine *ImagingEngineService::getRenderingEngine() {
    toolkit::RenderingEngine *engine = toolkit::RenderingEngine::get(engineId);
    if (!engine || engine->hasBeenDestroyed())
        engine = toolkit::RenderingEngine::create(engineId);
    return engine;
}

void ImagingEngineService::cacheImages(const QStringList &imageIds, int poolPriority) {
    toolkit::RequestPool &pool = toolkit::RequestPool::shared();
    // This lifts the stop for the whole queue: requests left over from an earlier call load again
    // too.
    prefetchStopped = false;
    DecodeJournal::shared().prefetchQueued(int(imageIds.size()));
    for (const QString &imageId : imageIds)
        pool.addRequest([imageId] { return prefetch(imageId); }, toolkit::RequestType::Prefetch, imageId, poolPriority);
}

QCoro::Task<QString> ImagingEngineService::imageString(QString imageId) {
    QCoro::Task<toolkit::ImagePtr> loading = toolkit::RequestPool::shared().loadAndCache(
        imageId, toolkit::RequestType::Thumbnail, -5, {-5, toolkit::RequestType::Thumbnail});
    toolkit::ImagePtr image = co_await loading;
    // The lambda holds its own ImagePtr while the worker thread renders and encodes the PNG.
    QFuture<QString> rendering = QtConcurrent::run(
        [image] { return toolkit::pngDataUrl(toolkit::renderFitted(*image, kThumbnailSize)); });
    QString url = co_await rendering;
    co_return url;
}

ImageString *ImagingEngineService::useImageString(const QString &imageId, QObject *view) {
    auto *value = new ImageString(view);
    detach(fillImageString(value, imageId));
    return value;
}

} // namespace tavorin
