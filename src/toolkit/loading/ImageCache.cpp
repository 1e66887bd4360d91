/*
 * Keeps decoded images within a byte limit and merges requests for the same image into one load.
 * loadAndCacheImage tries the held images first, then the loads in flight, and only then starts
 * runCachedLoad, whose result goes through put. The hash, the recency list and m_size describe the
 * same set of images, so put and remove change all three before they emit their event. Each hash
 * entry holds the iterator of its own id in the list, which makes touching and removing an image
 * independent of the list's length.
 */
#include "toolkit/loading/ImageCache.h"

#include "toolkit/loading/Events.h"
#include "toolkit/loading/ImageLoaders.h"

namespace tavorin::toolkit {

Events &Events::shared() {
    static auto *events = new Events; // lives for the run, like the UI thread that uses it
    return *events;
}

ImageCache &ImageCache::shared() {
    static auto *cache = new ImageCache;
    return *cache;
}

void ImageCache::setMaximumSizeBytes(qint64 bytes) {
    m_maximum = bytes;
    // Asks for no extra room, so eviction stops as soon as the held bytes are within the new
    // limit.
    evictUntil(0);
}

ImagePtr ImageCache::get(const QString &imageId) {
    const auto found = m_images.find(imageId);
    if (found == m_images.end())
        return nullptr;
    // Splicing moves the node without invalidating iterators, so the one kept in the entry still
    // points at this id.
    m_recency.splice(m_recency.end(), m_recency, found->recency);
    return found->image;
}

void ImageCache::put(ImagePtr image) {
    const qint64 size = image->sizeInBytes();
    // Checked before anything is removed; otherwise an oversized image would empty the cache and
    // still not fit.
    if (size > m_maximum)
        throw ImageLoadError("image " + image->imageId.toStdString() + " is larger than the image cache");
    // The old image of this id goes first so its bytes are not counted twice: with a limit of 100,
    // 90 held and 40 of them its own, a new image of 45 needs no eviction (50 + 45).
    remove(image->imageId);
    evictUntil(size);
    const QString id = image->imageId;
    m_recency.push_back(id);
    m_images.insert(id, Entry{std::move(image), std::prev(m_recency.end())});
    m_size += size;
    emit Events::shared().imageCacheImageAdded(id);
}

bool ImageCache::replace(ImagePtr image) {
    const auto found = m_images.find(image->imageId);
    if (found == m_images.end())
        return false;
    // The same picture can cost less here: once its pixels belong to a volume, only the Image
    // struct is counted.
    m_size += image->sizeInBytes() - found->image->sizeInBytes();
    found->image = std::move(image);
    return true;
}

ImagePtr withPixels(const Image &image, PixelBuffer pixels, bool pixelsInVolume) {
    auto copy = std::make_shared<Image>();
    copy->imageId = image.imageId;
    copy->pixels = std::move(pixels);
    copy->photometric = image.photometric;
    copy->rows = image.rows;
    copy->columns = image.columns;
    copy->rowPixelSpacing = image.rowPixelSpacing;
    copy->columnPixelSpacing = image.columnPixelSpacing;
    copy->hasPixelSpacing = image.hasPixelSpacing;
    copy->slope = image.slope;
    copy->intercept = image.intercept;
    copy->windowCenters = image.windowCenters;
    copy->windowWidths = image.windowWidths;
    // The range is copied, not measured again, so the new pixels must hold the same values.
    copy->minPixelValue = image.minPixelValue;
    copy->maxPixelValue = image.maxPixelValue;
    copy->imagePositionPatient = image.imagePositionPatient;
    copy->imageOrientationPatient = image.imageOrientationPatient;
    copy->frameOfReferenceUID = image.frameOfReferenceUID;
    copy->modality = image.modality;
    copy->scaling = image.scaling;
    copy->palette = image.palette;
    copy->floatPixelData = image.floatPixelData;
    copy->pixelsInVolume = pixelsInVolume;
    return copy;
}

// An id that is not held is ignored without an event, so put can call this unconditionally.
void ImageCache::remove(const QString &idRef) {
    const QString imageId = idRef; // the caller's reference may be the recency entry erased below
    const auto found = m_images.find(imageId);
    if (found == m_images.end())
        return;
    m_size -= found->image->sizeInBytes();
    m_recency.erase(found->recency);
    m_images.erase(found);
    emit Events::shared().imageCacheImageRemoved(imageId);
}

// With a limit of 100, 80 held and 30 wanted, the oldest images go until at most 70 bytes are held
// or the list is empty.
void ImageCache::evictUntil(qint64 bytesFree) {
    while (!m_recency.empty() && m_size + bytesFree > m_maximum)
        remove(m_recency.front());
}

void ImageCache::purge() {
    while (!m_recency.empty())
        remove(m_recency.front());
    // Forgetting the loads is what makes runCachedLoad drop their images: it caches only while its
    // own load is still registered here.
    m_pending.clear();
    m_mayEvict.clear();
}

// Runs one load for the cache; the coroutine owns what it needs and ends by itself.
QCoro::Task<> runCachedLoad(ImageCache *cache, std::shared_ptr<ImageLoad> load) {
    try {
        QCoro::Task<ImagePtr> loading = ImageLoaders::load(load->imageId());
        ImagePtr image = co_await loading;
        // A purge while loading means the caller no longer wants it kept.
        if (cache->m_pending.value(load->imageId()) == load &&
            (cache->m_mayEvict.contains(load->imageId()) || cache->fits(image->sizeInBytes()) ||
             image->sizeInBytes() > cache->m_maximum)) // put refuses that one with its error
            cache->put(image);
        // Compared by load and not just by id: after a purge, a newer load of the same image may
        // be registered, and its entry must stay.
        if (cache->m_pending.value(load->imageId()) == load) {
            cache->m_pending.remove(load->imageId());
            cache->m_mayEvict.remove(load->imageId());
        }
        load->succeed(std::move(image));
    } catch (...) {
        // A failed load must not stay registered, or later requests would join it instead of
        // trying again.
        if (cache->m_pending.value(load->imageId()) == load) {
            cache->m_pending.remove(load->imageId());
            cache->m_mayEvict.remove(load->imageId());
        }
        emit Events::shared().imageLoadFailed(load->imageId(), [] {
            try {
                throw;
            } catch (const std::exception &e) {
                return QString::fromUtf8(e.what());
            } catch (...) {
                return QStringLiteral("unknown failure");
            }
        }());
        load->fail(std::current_exception());
    }
}

QCoro::Task<ImagePtr> ImageCache::loadAndCacheImage(QString imageId, LoadOptions options) {
    if (ImagePtr cached = get(imageId))
        co_return cached;
    std::shared_ptr<ImageLoad> load = pending(imageId);
    if (!load) {
        load = std::make_shared<ImageLoad>(imageId);
        // Registered before the load starts, because runCachedLoad may end before it returns and
        // looks for its own entry.
        m_pending.insert(imageId, load);
        if (options.evicts)
            m_mayEvict.insert(imageId);
        runCachedLoad(this, load); // eager: runs until its first suspension, then on its own
    } else if (options.evicts) {
        // The mark is read when the load ends, so a caller joining a prefetch late still gets its
        // image cached by eviction.
        m_mayEvict.insert(imageId);
    }
    QCoro::Task<ImagePtr> waiting = ImageLoad::wait(load);
    ImagePtr image = co_await waiting;
    co_return image;
}

} // namespace tavorin::toolkit
