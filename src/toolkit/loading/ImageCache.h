#pragma once

#include "toolkit/loading/Image.h"
#include "toolkit/loading/ImageLoad.h"

#include <QCoroTask>
#include <QHash>
#include <QSet>
#include <QString>

#include <list>
#include <memory>

namespace tavorin::toolkit {

enum class RequestType { Interaction, Thumbnail, Prefetch, Compute };

struct LoadOptions {
    int priority = 0;
    RequestType requestType = RequestType::Interaction;
    // False for a background prefetch of the whole store: its image must fit beside what is held.
    bool evicts = true;
};

// The image cache: decoded images by image id, least recently used evicted first so that the
// bytes held stay within the limit, and the loads in flight so that no image loads twice. A load
// that may not evict (LoadOptions::evicts) is kept only while it fits beside what is held, so
// that a prefetch larger than the cache does not throw out what it decoded first.
// Raises Events::imageCacheImageAdded / imageCacheImageRemoved. UI thread only.
class ImageCache {
public:
    static ImageCache &shared();

    static constexpr qint64 kDefaultMaximumSize = qint64(1) << 30;

    void setMaximumSizeBytes(qint64 bytes); // evicts at once down to the new limit
    qint64 maximumSizeBytes() const { return m_maximum; }
    qint64 cacheSizeBytes() const { return m_size; }
    int imageCount() const { return int(m_images.size()); }
    // Whether an image of that size fits beside what is held, evicting nothing.
    bool fits(qint64 bytes) const { return m_size + bytes <= m_maximum; }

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
    // caller's request; its order was settled by the request pool before this is called. A load
    // that only callers without `evicts` wait for enters only when it fits (and is still given
    // to them); once any other caller waits for it, it evicts as put does.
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
    // The loads in flight that a caller with LoadOptions::evicts waits for.
    QSet<QString> m_mayEvict;
    friend QCoro::Task<> runCachedLoad(ImageCache *cache, std::shared_ptr<ImageLoad> load);
};

} // namespace tavorin::toolkit
