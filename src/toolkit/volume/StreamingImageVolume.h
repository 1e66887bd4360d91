#pragma once

#include "toolkit/loading/ImageCache.h"
#include "toolkit/volume/Volume.h"

#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <vector>

namespace tavorin::toolkit {

// "16.2 GB", "3 GB", "640 KB": binary units, one decimal where it tells.
QString byteSizeText(double bytes);

// A volume whose voxels would pass the volume cache's limit; the message says so in English,
// the fields let a caller say it in the user's language.
class VolumeTooLargeError : public ImageLoadError {
public:
    VolumeTooLargeError(const QString &seriesName, double bytes, qint64 maximumBytes);
    double bytes;
    qint64 maximumBytes;
};

// A volume made from the image ids of one series: created from the images' metadata, its slices
// filled as their frames decode, through the request pool, decode workers and image cache that
// stack images use. A slice whose storage matches its image (the common case) is then handed
// back to the image cache as that image's pixels, so the series is held once. UI thread only;
// the Volume itself is readable from any thread.
class StreamingImageVolume : public QObject {
    Q_OBJECT

public:
    enum class LoadState { NotStarted, Loading, Loaded, Failed };

    // Reads the images' metadata (loading what is not known yet), builds the geometry and
    // allocates the voxels. Throws VolumeGeometryError or ImageLoadError with a sentence for the
    // user naming why these images make no volume: VolumeTooLargeError when the voxels would take
    // more than maximumBytes (the volume cache's limit), ImageLoadError when memory runs out.
    static QCoro::Task<std::shared_ptr<StreamingImageVolume>> create(QString volumeId, QStringList imageIds,
                                                                     qint64 maximumBytes);
    // The bytes the voxels of these images' volume take, from their geometry and sample type as
    // create() finds them; none while an image's metadata is not known (nothing is loaded here)
    // or when the images make no volume.
    static std::optional<double> knownVoxelBytes(const QStringList &imageIds);

    const QString &volumeId() const { return m_volumeId; }
    // As given to create().
    const QStringList &imageIds() const { return m_imageIds; }
    std::shared_ptr<const Volume> volume() const { return m_volume; }
    // The image shown by slice k of a volume that was not resampled; empty otherwise.
    QString imageIdOfSlice(int k) const;
    // The slice showing the image, or -1 (also for resampled volumes).
    int sliceOfImageId(const QString &imageId) const;
    qint64 sizeInBytes() const { return m_volume->byteCount(); }

    // Starts loading the slices not loaded yet, middle slice first, then outwards; does nothing
    // while a load runs or once all are loaded. A failed load may be started again.
    void load(RequestType type = RequestType::Prefetch, int priority = 0);
    LoadState loadState() const { return m_state; }
    int loadedSlices() const { return m_volume->loadedSlices(); }
    // Why the last load failed: the first frame that could not be decoded.
    const QString &failure() const { return m_failure; }
    // Ends when the load now running ends (at once when none runs); true when all slices loaded.
    QCoro::Task<bool> whenLoaded();

signals:
    // After each slice is filled.
    void sliceLoaded(int k, int loaded, int total);
    void loadFinished(bool complete);

private:
    StreamingImageVolume(QString volumeId, QStringList imageIds, std::vector<int> sourceOfSlice,
                         std::shared_ptr<Volume> volume);
    QCoro::Task<> loadSource(int source, RequestType type, int priority, quint64 ticket);
    void fillFrom(int source, const ImagePtr &image);
    void sourceEnded();

    QString m_volumeId;
    QStringList m_imageIds;
    std::vector<int> m_sourceOfSlice; // regular volumes: the image index of each slice
    std::shared_ptr<Volume> m_volume;
    LoadState m_state = LoadState::NotStarted;
    QString m_failure;
    quint64 m_ticket = 0;
    int m_pending = 0;
    // Resampled volumes: each source's image, kept until every slice that blends it is filled.
    std::vector<ImagePtr> m_held;
};

} // namespace tavorin::toolkit
