#pragma once

#include "toolkit/loading/Image.h"
#include "toolkit/loading/ImageLoad.h"

#include <QCoroTask>
#include <QHash>
#include <QString>

#include <list>
#include <memory>

namespace tavorin::toolkit {

enum class RequestType { Interaction, Thumbnail, Prefetch, Compute };

struct LoadOptions {
    int priority = 0;
    RequestType requestType = RequestType::Interaction;
};

// The image cache: decoded images by image id, least recently used evicted first so that the
// bytes held stay within the limit, and the loads in flight so that no image loads twice.
// Raises Events::imageCacheImageAdded / imageCacheImageRemoved. UI thread only.
class ImageCache {
public:
    static ImageCache &shared();

    static constexpr qint64 kDefaultMaximumSize = qint64(1) << 30;

    void setMaximumSizeBytes(qint64 bytes); // evicts at once down to the new limit
    qint64 maximumSizeBytes() const { return m_maximum; }
    qint64 cacheSizeBytes() const { return m_size; }
    int imageCount() const { return int(m_images.size()); }

    // The cached image (now the most recently used), or null.
    ImagePtr get(const QString &imageId);
    bool contains(const QString &imageId) const { return m_images.contains(imageId); }
    // Caches the image, evicting the least recently used ones first until it fits. Throws
    // ImageLoadError when the image alone exceeds the limit. Replaces an image with the same id.
    void put(ImagePtr image);
    void remove(const QString &imageId);
    // Swaps the cached image of the same id for this one (same place in the recency order, no
    // events): the same image over other memory. False, and nothing cached, when it is absent.
    bool replace(ImagePtr image);
    // Drops every image and forgets loads in flight (they still finish for their own waiters).
    void purge();

    // The load in flight for the image, or null.
    std::shared_ptr<ImageLoad> pending(const QString &imageId) const { return m_pending.value(imageId); }

    // The cached image, else the load in flight, else a new load through the image loaders;
    // a new load's image enters the cache. Fails with the load's error. `options` describe the
    // caller's request; its order was settled by the request pool before this is called.
    QCoro::Task<ImagePtr> loadAndCacheImage(QString imageId, LoadOptions options = {});

private:
    ImageCache() = default;
    struct Entry {
        ImagePtr image;
        std::list<QString>::iterator recency;
    };
    void evictUntil(qint64 bytesFree);

    qint64 m_maximum = kDefaultMaximumSize;
    qint64 m_size = 0;
    QHash<QString, Entry> m_images;
    std::list<QString> m_recency; // least recently used first
    QHash<QString, std::shared_ptr<ImageLoad>> m_pending;
    friend QCoro::Task<> runCachedLoad(ImageCache *cache, std::shared_ptr<ImageLoad> load);
};

} // namespace tavorin::toolkit
