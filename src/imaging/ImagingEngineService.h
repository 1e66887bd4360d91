#pragma once

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QStringList>

#include <optional>

namespace tavorin {

namespace toolkit {
class RenderingEngine;
}

// A value that starts empty and becomes a series thumbnail as a PNG data URL once it is ready.
// Owned by the view that asked for it, so it ends with the view. UI thread only.
class ImageString : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;
    const QString &value() const { return m_value; }
    void setValue(const QString &value);

signals:
    void changed(const QString &value);

private:
    QString m_value;
};

// Configures the imaging toolkit once, first of all services, and is the one access point to the
// rendering engine, to prefetching and to thumbnails.
// One instance for the whole run, reached through shared(); UI thread only.
class ImagingEngineService : public QObject {
    Q_OBJECT

public:
    static inline const QString engineId = QStringLiteral("TavorinRenderingEngine");
    static constexpr qint64 kImageCacheLimit = 2LL * 1073741824LL;
    static constexpr QSize kThumbnailSize{300, 150};

    static ImagingEngineService &shared();

    // Runs once at start-up, in the fixed order of the service registry.
    QCoro::Task<> init();

    // The engine registered under engineId; a new one when there is none or it was destroyed.
    // Callers ask again each time instead of keeping it.
    toolkit::RenderingEngine *getRenderingEngine();

    // Queues a prefetch of every image in the order given (request type "prefetch", pool priority
    // 1 unless given, loaded with priority -5); images cached or loading are not loaded again. A prefetch never
    // evicts: at the first image that does not fit beside what the cache holds, the prefetch stops
    // (the requests still queued end without loading) until the next call. Returns at once.
    void cacheImages(const QStringList &imageIds, int poolPriority = 1);

    // The thumbnail of the image (300 x 150, fitted, default window) as a value owned by `view`:
    // empty at first, then a PNG data URL; stays empty when the image cannot be loaded.
    ImageString *useImageString(const QString &imageId, QObject *view);
    // The same as a task: the data URL, or a failure.
    QCoro::Task<QString> imageString(QString imageId);

    // The decode-worker count init uses for the given processor count (none: not reported).
    static int decodeWorkers(std::optional<int> logicalProcessors);

signals:
    // The prefetch stopped: an image did not fit beside the `imagesHeld` the cache holds.
    void prefetchStoppedAtFullCache(int imagesHeld);

private:
    ImagingEngineService() = default;
};

} // namespace tavorin
