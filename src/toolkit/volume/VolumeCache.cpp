/*
 * Keeps volumes in m_volumes, their ids in m_recency and their summed bytes in m_size; put and
 * removeVolume change all three together. createAndCacheVolume answers from the cache, joins a
 * creation in flight or starts one, and callers that joined resume on its finished signal.
 * Eviction and purging go through removeVolume, which also drops images whose pixels lie inside
 * the volume's buffer.
 */
#include "toolkit/volume/VolumeCache.h"

#include <QCoroSignal>
#include <QObject>

#include <exception>

namespace tavorin::toolkit {

// One creation in flight, which later callers for the same id and images wait for.
struct VolumeCache::Creation : QObject {
    Q_OBJECT

public:
    QStringList imageIds;
    bool done = false;
    std::shared_ptr<StreamingImageVolume> volume;
    std::exception_ptr error;

signals:
    void finished();
};

VolumeCache &VolumeCache::shared() {
    static VolumeCache cache;
    return cache;
}

void VolumeCache::setMaximumSizeBytes(qint64 bytes) {
    m_maximum = bytes;
    evictUntil(0);
}

std::shared_ptr<StreamingImageVolume> VolumeCache::getVolume(const QString &volumeId) {
    const auto found = m_volumes.constFind(volumeId);
    if (found == m_volumes.constEnd())
        return nullptr;
    m_recency.remove(volumeId);
    m_recency.push_back(volumeId);
    return *found;
}

QCoro::Task<std::shared_ptr<StreamingImageVolume>> VolumeCache::createAndCacheVolume(QString volumeId, QStringList imageIds) {
    if (std::shared_ptr<StreamingImageVolume> cached = getVolume(volumeId); cached && cached->imageIds() == imageIds)
        co_return cached;
    std::shared_ptr<Creation> creation = m_creating.value(volumeId);
    // A request for other images under the same id takes over the m_creating entry; the older
    // creation still serves its own waiters.
    if (!creation || creation->imageIds != imageIds) {
        creation = std::make_shared<Creation>();
        creation->imageIds = imageIds;
        m_creating.insert(volumeId, creation);
        try {
            QCoro::Task<std::shared_ptr<StreamingImageVolume>> creating = StreamingImageVolume::create(volumeId, imageIds, m_maximum);
            creation->volume = co_await creating;
            if (m_creating.value(volumeId) == creation) // not overtaken by a creation for other images
                put(creation->volume);
        } catch (...) {
            // Kept rather than thrown here, so that the entry is cleared, the waiters wake and
            // each of them rethrows the same failure.
            creation->error = std::current_exception();
        }
        // Without this test an overtaken creation would erase the entry of the newer one.
        if (m_creating.value(volumeId) == creation)
            m_creating.remove(volumeId);
        creation->done = true;
        emit creation->finished();
    } else if (!creation->done) {
        co_await qCoro(creation.get(), &Creation::finished);
    }
    if (creation->error)
        std::rethrow_exception(creation->error);
    std::shared_ptr<StreamingImageVolume> volume = creation->volume; // co_return moves from what it is given
    co_return volume;
}

void VolumeCache::put(std::shared_ptr<StreamingImageVolume> volume) {
    // The old volume of this id goes first, so its bytes do not push out others.
    removeVolume(volume->volumeId());
    evictUntil(volume->sizeInBytes());
    // Copied before the volume is moved into the hash.
    const QString id = volume->volumeId();
    m_size += volume->sizeInBytes();
    m_volumes.insert(id, std::move(volume));
    m_recency.push_back(id);
}

void VolumeCache::removeVolume(const QString &volumeIdRef) {
    const QString volumeId = volumeIdRef; // the caller's reference may be the recency entry erased below
    const auto found = m_volumes.find(volumeId);
    if (found == m_volumes.end())
        return;
    // Holds the volume past the erase, as its voxel range and image ids are still read below.
    const std::shared_ptr<StreamingImageVolume> volume = *found;
    m_size -= volume->sizeInBytes();
    m_volumes.erase(found);
    m_recency.remove(volumeId);
    // Images that show the volume's memory go with it, so that the memory is given back.
    const std::uint8_t *begin = volume->volume()->voxels(), *end = begin + volume->volume()->byteCount();
    for (const QString &imageId : volume->imageIds()) {
        const ImagePtr image = ImageCache::shared().get(imageId);
        if (image && image->pixelsInVolume && image->pixels.view().data >= begin && image->pixels.view().data < end)
            ImageCache::shared().remove(imageId);
    }
}

void VolumeCache::evictUntil(qint64 bytesFree) {
    // Ends even when bytesFree alone passes the limit, because the list runs empty. Each id in
    // m_recency must be in m_volumes, or removeVolume would return early and this loop would not
    // end.
    while (!m_recency.empty() && m_size + bytesFree > m_maximum)
        removeVolume(m_recency.front());
}

void VolumeCache::purge() {
    while (!m_recency.empty())
        removeVolume(m_recency.front());
}

} // namespace tavorin::toolkit

#include "VolumeCache.moc"
