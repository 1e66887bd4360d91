#pragma once

#include "toolkit/volume/StreamingImageVolume.h"

#include <QCoroTask>
#include <QHash>
#include <QString>
#include <QStringList>

#include <list>
#include <memory>

namespace tavorin::toolkit {

// Volumes by volume id ("streamingImageVolume:<display set id>"), least recently used evicted
// first when a new one would pass the byte limit. An evicted volume's images leave the image
// cache too when they share its memory (they load again on demand). UI thread only.
class VolumeCache {
public:
    static VolumeCache &shared();

    static constexpr qint64 kDefaultMaximumSize = qint64(3) << 30;
    void setMaximumSizeBytes(qint64 bytes);
    qint64 maximumSizeBytes() const { return m_maximum; }
    qint64 cacheSizeBytes() const { return m_size; }

    // The cached volume (now the most recently used), or null.
    std::shared_ptr<StreamingImageVolume> getVolume(const QString &volumeId);
    // The cached volume of that id when it has these image ids, else the creation in flight for
    // them, else a new creation (replacing a cached volume of other images). Fails as
    // StreamingImageVolume::create does; a failed creation is not cached.
    QCoro::Task<std::shared_ptr<StreamingImageVolume>> createAndCacheVolume(QString volumeId, QStringList imageIds);
    void removeVolume(const QString &volumeId);
    void purge();

private:
    VolumeCache() = default;
    void put(std::shared_ptr<StreamingImageVolume> volume);
    void evictUntil(qint64 bytesFree);

    struct Creation;
    qint64 m_maximum = kDefaultMaximumSize;
    qint64 m_size = 0;
    QHash<QString, std::shared_ptr<StreamingImageVolume>> m_volumes;
    std::list<QString> m_recency; // least recently used first
    QHash<QString, std::shared_ptr<Creation>> m_creating;
};

} // namespace tavorin::toolkit
