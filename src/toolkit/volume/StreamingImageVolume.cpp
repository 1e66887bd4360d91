#include "toolkit/volume/StreamingImageVolume.h"

#include "toolkit/dicom/FrameDecoder.h"
#include "toolkit/loading/ImageLoaders.h"
#include "toolkit/loading/Metadata.h"
#include "toolkit/loading/RequestPool.h"

#include <QCoroSignal>
#include <QLoggingCategory>

#include <algorithm>
#include <cmath>
#include <deque>
#include <new>

namespace tavorin::toolkit {

namespace {

Q_LOGGING_CATEGORY(lcVolume, "tavorin.toolkit.volume")

// Enough to keep the decode workers busy while files arrive.
constexpr std::size_t kMetadataReadsAtOnce = 8;

// Slice indices from the middle outwards: the slice each view shows first arrives first.
std::vector<int> middleOut(int count) {
    std::vector<int> order;
    order.reserve(size_t(count));
    const int middle = count / 2;
    for (int step = 0; int(order.size()) < count; ++step) {
        if (middle + step < count)
            order.push_back(middle + step);
        if (step > 0 && middle - step >= 0)
            order.push_back(middle - step);
    }
    return order;
}

// Each image's place and samples, from its metadata. Throws ImageLoadError naming the image when
// its metadata is not known or it is in colour.
std::pair<std::vector<SliceInfo>, std::vector<SourceSamples>> describeSources(const QStringList &imageIds) {
    std::vector<SliceInfo> slices;
    std::vector<SourceSamples> samples;
    slices.reserve(size_t(imageIds.size()));
    samples.reserve(size_t(imageIds.size()));
    for (const QString &id : imageIds) {
        const std::optional<ImagePlaneModule> plane = Metadata::get<ImagePlaneModule>(modules::imagePlane, id);
        const std::optional<PixelModule> pixel = Metadata::get<PixelModule>(modules::imagePixel, id);
        if (!plane || !pixel)
            throw ImageLoadError("Image " + id.toStdString() + " has no metadata.");
        if (pixel->samplesPerPixel != 1)
            throw ImageLoadError("Image " + id.toStdString() + " is in colour; volumes are made of grey images.");
        SliceInfo slice;
        slice.imageId = id;
        if (plane->imagePositionPatient)
            slice.position = Vec3(*plane->imagePositionPatient);
        slice.orientation = plane->imageOrientationPatient;
        slice.rows = plane->rows;
        slice.columns = plane->columns;
        slice.rowSpacing = plane->rowPixelSpacing.value_or(1);
        slice.columnSpacing = plane->columnPixelSpacing.value_or(1);
        slice.frameOfReferenceUID = plane->frameOfReferenceUID;
        slices.push_back(std::move(slice));

        // PT pixels arrive in SUV (floats, rescale folded in) when the scaling is known: see makeImage.
        const std::optional<GeneralSeriesModule> series = Metadata::get<GeneralSeriesModule>(modules::generalSeries, id);
        const bool suv = series && series->modality == QLatin1String("PT") &&
                         Metadata::get<ScalingModule>(modules::scaling, id).has_value();
        const ModalityLutModule lut = Metadata::get<ModalityLutModule>(modules::modalityLut, id).value_or(ModalityLutModule{});
        SourceSamples source;
        // A modality LUT's output arrives as UInt16 values (see makeImage).
        source.type = suv ? SampleType::Float32 : lut.lut ? SampleType::UInt16 : naturalType(*pixel);
        source.bitsStored = lut.lut ? lut.lut->bits : pixel->bitsStored;
        source.slope = suv || lut.lut ? 1 : lut.rescaleSlope;
        source.intercept = suv || lut.lut ? 0 : lut.rescaleIntercept;
        source.floatPixelData = pixel->floatData != PixelModule::Float::None;
        source.isFloat = suv || source.floatPixelData;
        samples.push_back(source);
    }
    return {std::move(slices), std::move(samples)};
}

// The voxel bytes of a volume, in double: the product of the three sizes may pass any integer type.
double voxelBytes(const VolumeGeometry &geometry, const VolumeStorage &storage) {
    return double(geometry.columns()) * geometry.rows() * geometry.slices() * bytesPerSample(storage.type);
}

} // namespace

QString byteSizeText(double bytes) {
    const char *units[] = {"bytes", "KB", "MB", "GB", "TB"};
    int unit = 0;
    while (unit < 4 && bytes >= 1024) {
        bytes /= 1024;
        ++unit;
    }
    const double rounded = std::round(bytes * 10) / 10;
    return QString::number(rounded, 'f', rounded == std::round(rounded) ? 0 : 1) + QLatin1Char(' ') +
           QLatin1String(units[unit]);
}

VolumeTooLargeError::VolumeTooLargeError(const QString &seriesName, double bytes, qint64 maximumBytes)
    : ImageLoadError(QStringLiteral("The volume of series %1 needs %2, more than the %3 the volume cache may hold.")
                         .arg(seriesName, byteSizeText(bytes), byteSizeText(double(maximumBytes)))
                         .toStdString()),
      bytes(bytes), maximumBytes(maximumBytes) {}

std::optional<double> StreamingImageVolume::knownVoxelBytes(const QStringList &imageIds) {
    try {
        const auto [slices, samples] = describeSources(imageIds); // fails at the first image not known
        return voxelBytes(volumeGeometry(slices), volumeStorage(samples));
    } catch (const VolumeGeometryError &) {
    } catch (const ImageLoadError &) {
    }
    return std::nullopt;
}

StreamingImageVolume::StreamingImageVolume(QString volumeId, QStringList imageIds, std::vector<int> sourceOfSlice,
                                           std::shared_ptr<Volume> volume)
    : m_volumeId(std::move(volumeId)), m_imageIds(std::move(imageIds)), m_sourceOfSlice(std::move(sourceOfSlice)),
      m_volume(std::move(volume)) {}

QCoro::Task<std::shared_ptr<StreamingImageVolume>> StreamingImageVolume::create(QString volumeId, QStringList imageIds,
                                                                                      qint64 maximumBytes) {
    // The metadata of every image, read in parallel where it is not known yet, a few at a time:
    // each read holds its file's bytes and parse until it ends, and a transport faster than the
    // parser would otherwise gather most of a large series in memory at once.
    std::deque<QCoro::Task<>> reading;
    for (const QString &id : imageIds) {
        if (Metadata::get<ImagePlaneModule>(modules::imagePlane, id))
            continue;
        if (reading.size() == kMetadataReadsAtOnce) {
            co_await reading.front();
            reading.pop_front();
        }
        reading.push_back(ImageLoaders::loadMetadata(id));
    }
    for (QCoro::Task<> &task : reading)
        co_await task;

    const auto [slices, samples] = describeSources(imageIds); // throws ImageLoadError naming the image

    // The series as the user knows it, for the sentences below.
    const std::optional<GeneralSeriesModule> series =
        imageIds.isEmpty() ? std::nullopt : Metadata::get<GeneralSeriesModule>(modules::generalSeries, imageIds.front());
    const QString name = series && !series->seriesInstanceUID.isEmpty() ? series->seriesInstanceUID : volumeId;
    // Everything that grows with the slice count is allocated in here, so that memory running
    // out is a sentence for the user too.
    std::vector<int> sourceOfSlice;
    std::shared_ptr<Volume> volume;
    try {
        VolumeGeometry geometry = volumeGeometry(slices); // throws VolumeGeometryError naming the fault
        const VolumeStorage storage = volumeStorage(samples);
        if (const double bytes = voxelBytes(geometry, storage); bytes > double(maximumBytes))
            throw VolumeTooLargeError(name, bytes, maximumBytes);
        if (!geometry.isResampled())
            for (const SliceSource &s : geometry.order())
                sourceOfSlice.push_back(s.first);
        volume = std::make_shared<Volume>(std::move(geometry), storage);
    } catch (const std::bad_alloc &) {
        throw ImageLoadError(QStringLiteral("There is not enough memory for the volume of series %1 (%2 images).")
                                 .arg(name)
                                 .arg(imageIds.size())
                                 .toStdString());
    }
    co_return std::shared_ptr<StreamingImageVolume>(
        new StreamingImageVolume(std::move(volumeId), std::move(imageIds), std::move(sourceOfSlice), std::move(volume)));
}

QString StreamingImageVolume::imageIdOfSlice(int k) const {
    if (k < 0 || k >= int(m_sourceOfSlice.size()))
        return {};
    return m_imageIds[m_sourceOfSlice[size_t(k)]];
}

int StreamingImageVolume::sliceOfImageId(const QString &imageId) const {
    const qsizetype source = m_imageIds.indexOf(imageId);
    const auto found = std::find(m_sourceOfSlice.begin(), m_sourceOfSlice.end(), int(source));
    return source < 0 || found == m_sourceOfSlice.end() ? -1 : int(found - m_sourceOfSlice.begin());
}

void StreamingImageVolume::load(RequestType type, int priority) {
    if (m_state == LoadState::Loading || m_volume->isComplete())
        return;
    m_state = LoadState::Loading;
    m_failure.clear();
    const quint64 ticket = ++m_ticket;
    const VolumeGeometry &geometry = m_volume->geometry();
    std::vector<int> sources;
    std::vector<bool> wanted(size_t(m_imageIds.size()), false);
    for (const int k : middleOut(m_volume->slices())) {
        if (m_volume->isSliceLoaded(k))
            continue;
        const SliceSource &s = geometry.order()[size_t(k)];
        for (const int source : {s.first, s.second}) {
            if (!wanted[size_t(source)]) {
                wanted[size_t(source)] = true;
                sources.push_back(source);
            }
        }
    }
    if (geometry.isResampled())
        m_held.assign(size_t(m_imageIds.size()), nullptr);
    m_pending = int(sources.size());
    if (m_pending == 0) {
        m_state = LoadState::Loaded;
        emit loadFinished(true);
        return;
    }
    for (const int source : sources)
        loadSource(source, type, priority, ticket); // ends by itself; counts down m_pending
}

QCoro::Task<> StreamingImageVolume::loadSource(int source, RequestType type, int priority, quint64 ticket) {
    // The pool keeps order among equal priorities: slices arrive middle first.
    const QPointer<StreamingImageVolume> self(this);
    const QString imageId = m_imageIds[source];
    ImagePtr image;
    QString failure;
    try {
        QCoro::Task<ImagePtr> loading = RequestPool::shared().loadAndCache(imageId, type, priority, LoadOptions{priority, type});
        image = co_await loading;
    } catch (const std::exception &e) {
        failure = QString::fromStdString(e.what());
    }
    if (!self || self->m_ticket != ticket)
        co_return; // the volume went, or a later load took over
    if (image) {
        try {
            fillFrom(source, image);
        } catch (const std::exception &e) {
            failure = QStringLiteral("Image %1 does not fit the volume: %2").arg(imageId, QString::fromStdString(e.what()));
        }
    }
    if (!failure.isEmpty()) {
        qCWarning(lcVolume).noquote() << "volume" << m_volumeId << "slice of" << imageId << "failed:" << failure;
        if (m_failure.isEmpty())
            m_failure = failure;
    }
    sourceEnded();
}

void StreamingImageVolume::fillFrom(int source, const ImagePtr &image) {
    const VolumeGeometry &geometry = m_volume->geometry();
    if (!geometry.isResampled()) {
        const auto found = std::find(m_sourceOfSlice.begin(), m_sourceOfSlice.end(), source);
        const int k = int(found - m_sourceOfSlice.begin());
        m_volume->setSlice(k, image->pixels.view(), image->slope, image->intercept);
        emit sliceLoaded(k, m_volume->loadedSlices(), m_volume->slices());
        // The slice now holds the image's own bits: the cache keeps it as the image's pixels, and
        // the image's own buffer goes.
        const VolumeStorage &storage = m_volume->storage();
        if (image->pixels.type() == storage.type && image->slope == storage.slope && image->intercept == storage.intercept &&
            image->pixels.samplesPerPixel() == 1) {
            std::shared_ptr<Volume> keep = m_volume;
            PixelBuffer view = PixelBuffer::adopt(storage.type, m_volume->rows(), m_volume->columns(), 1,
                                                  const_cast<std::uint8_t *>(m_volume->sliceData(k)),
                                                  [keep](std::uint8_t *) {}); // the volume owns the memory
            ImageCache::shared().replace(withPixels(*image, std::move(view), true));
        }
        return;
    }
    // Resampled: a slice blends the two sources around it; each source stays held until every
    // slice that needs it is filled.
    m_held[size_t(source)] = image;
    for (int k = 0; k < m_volume->slices(); ++k) {
        const SliceSource &s = geometry.order()[size_t(k)];
        if (m_volume->isSliceLoaded(k) || (s.first != source && s.second != source))
            continue;
        const ImagePtr &first = m_held[size_t(s.first)], &second = m_held[size_t(s.second)];
        if (!first || !second)
            continue;
        m_volume->blendSlice(k, first->pixels.view(), first->slope, first->intercept, second->pixels.view(), second->slope,
                             second->intercept, s.weight);
        emit sliceLoaded(k, m_volume->loadedSlices(), m_volume->slices());
    }
}

void StreamingImageVolume::sourceEnded() {
    if (--m_pending > 0)
        return;
    m_held.clear();
    const bool complete = m_volume->isComplete();
    m_state = complete ? LoadState::Loaded : LoadState::Failed;
    if (!complete && m_failure.isEmpty())
        m_failure = QStringLiteral("%1 of %2 slices could not be loaded.")
                        .arg(m_volume->slices() - m_volume->loadedSlices())
                        .arg(m_volume->slices());
    emit loadFinished(complete);
}

QCoro::Task<bool> StreamingImageVolume::whenLoaded() {
    if (m_state == LoadState::Loading) {
        const QPointer<StreamingImageVolume> self(this);
        co_await qCoro(this, &StreamingImageVolume::loadFinished);
        if (!self)
            co_return false;
    }
    co_return m_volume->isComplete();
}

} // namespace tavorin::toolkit
