/*
 * Loads images from DICOM files named by address and optional frame number, and answers metadata
 * queries about them. Both load and loadMetadata go through fileLoad, which joins the fetch of an
 * address or starts fetchFile; that sends the request, parses on a worker and keeps the metadata
 * by address. load then decodes its frame on a worker through makeImage. FileUse counts who needs
 * a parsed file, which is shared until the last one ends, while the metadata stays. The maps and
 * the counter have no locks, so worker functions must not touch them.
 */
#include "toolkit/loading/WadoUriLoader.h"

#include "toolkit/dicom/DicomValues.h"
#include "toolkit/dicom/FrameDecoder.h"
#include "toolkit/loading/DecodeActivity.h"
#include "toolkit/loading/DecodeWorkers.h"
#include "toolkit/loading/ImageLoad.h"
#include "toolkit/loading/ImageLoaders.h"
#include "toolkit/loading/Metadata.h"
#include "toolkit/loading/RequestHooks.h"

#include <QCoroFuture>
#include <QCoroSignal>
#include <QHash>
#include <QtConcurrent>

#include <cmath>
#include <limits>

namespace tavorin::toolkit {

namespace {

// Handed out through a pointer to const, so the UI thread and several decoding workers can read
// one instance at the same time.
struct ParsedInstance {
    std::shared_ptr<const DicomFile> file;
    std::shared_ptr<const PixelData> pixels;
    InstanceMetadata metadata;
};
using ParsedPtr = std::shared_ptr<const ParsedInstance>;

// The fetch and parse of one address, shared by the frames that load from it.
class FileLoad : public QObject {
    Q_OBJECT
public:
    // Set before finished is emitted; a waiter decides by the state, not by the signal.
    enum class State { Loading, Loaded, Failed } state = State::Loading;
    ParsedPtr parsed;
    QString error;
    // The number of live FileUse objects. It covers the decoding of a frame as well as the wait
    // for the parse.
    int users = 0;
signals:
    void finished();
};

// Files being fetched or still used by a frame, by address. An entry leaves with its last FileUse,
// or at once when the fetch fails.
QHash<QString, std::shared_ptr<FileLoad>> &filesInUse() {
    static QHash<QString, std::shared_ptr<FileLoad>> map;
    return map;
}

// Kept apart from the parsed files so that providers can still answer after a file has been let
// go.
QHash<QString, std::shared_ptr<const InstanceMetadata>> &metadataByAddress() {
    static QHash<QString, std::shared_ptr<const InstanceMetadata>> map;
    return map;
}

int &parsedCount() {
    static int count = 0;
    return count;
}

// Keeps an address's file shared while a frame of it is loading.
class FileUse {
public:
    FileUse(std::shared_ptr<FileLoad> load, QString address) : m_load(std::move(load)), m_address(std::move(address)) {
        ++m_load->users;
    }
    ~FileUse() {
        // The entry is removed only if it is still this load: after a failed fetch, a new attempt
        // may already stand under the same address.
        if (--m_load->users == 0 && filesInUse().value(m_address) == m_load)
            filesInUse().remove(m_address);
    }
    // A copy would lower the count twice for a single increment.
    FileUse(const FileUse &) = delete;

private:
    std::shared_ptr<FileLoad> m_load;
    QString m_address;
};

// A null `parsed` means failure, with the reason in `error`. fetchFile turns it back into an
// exception.
struct ParseResult {
    ParsedPtr parsed;
    QString error;
};

struct DecodeResult {
    ImagePtr image;
    QString error;
};

// `parsed` is the hook's parse of these bytes, when it made one.
ParseResult parseOnWorker(const QByteArray &bytes, std::shared_ptr<const DicomFile> parsed) {
    try {
        auto instance = std::make_shared<ParsedInstance>();
        instance->file = parsed ? std::move(parsed) : std::make_shared<const DicomFile>(DicomFile::parse(bytes));
        instance->pixels = PixelData::from(instance->file);
        // Read here on the worker, so the instance is complete before the UI thread sees it.
        instance->metadata = readInstanceMetadata(*instance->file, instance->pixels.get());
        return {std::move(instance), {}};
    } catch (const std::exception &e) {
        return {nullptr, QString::fromUtf8(e.what())};
    }
}

// Nobody awaits this task, so its outcome is reported through `load`: failures derived from
// std::exception become text there, and finished wakes the waiters.
QCoro::Task<> fetchFile(std::shared_ptr<FileLoad> load, QString address) {
    try {
        Request request;
        request.url = address;
        QCoro::Task<Response> sending = RequestHooks::send(request);
        Response response = co_await sending;
        if (response.status != 200 && response.status != 206)
            throw ImageLoadError("the request answered with status " + std::to_string(response.status));
        // The hook's parse travels along with the body; when it is null, the worker parses the
        // bytes itself.
        QFuture<ParseResult> parsing = QtConcurrent::run(DecodeWorkers::pool(), parseOnWorker, response.body, response.parsedBody);
        ParseResult result = co_await parsing;
        if (!result.parsed)
            throw ImageLoadError(result.error.toStdString());
        ++parsedCount();
        // Stored before finished is emitted, so that whoever waited in loadMetadata finds the
        // providers answering. A repeated fetch replaces the earlier metadata.
        metadataByAddress().insert(address, std::make_shared<const InstanceMetadata>(result.parsed->metadata));
        load->parsed = std::move(result.parsed);
        load->state = FileLoad::State::Loaded;
    } catch (const std::exception &e) {
        load->error = QString::fromUtf8(e.what());
        load->state = FileLoad::State::Failed;
    }
    // A failed fetch is not shared with later loads: they try again.
    if (load->state == FileLoad::State::Failed && filesInUse().value(address) == load)
        filesInUse().remove(address);
    // Comes last, because waiting coroutines may resume inside this call and read the state, the
    // result and the map.
    emit load->finished();
}

std::any provideMetadata(const QString &module, const QString &imageId) {
    // An empty answer passes the question on to the next provider, both for other schemes and for
    // files not parsed yet.
    if (!imageId.startsWith(QLatin1String("wadouri:")))
        return {};
    const auto found = metadataByAddress().constFind(WadoUriLoader::address(imageId));
    if (found == metadataByAddress().constEnd())
        return {};
    const InstanceMetadata &m = **found;
    // The type put into the std::any must be exactly the struct the caller asks for, since
    // Metadata::get treats another type as no answer.
    if (module == modules::imagePlane)
        return m.planeOfFrame(WadoUriLoader::frame(imageId));
    if (module == modules::voiLut)
        return m.voiOfFrame(WadoUriLoader::frame(imageId));
    if (module == modules::modalityLut)
        return m.modalityLutOfFrame(WadoUriLoader::frame(imageId));
    if (module == modules::generalSeries)
        return m.series;
    if (module == modules::imagePixel)
        return m.pixel;
    if (module == modules::patient)
        return m.patient;
    return {};
}

// ---- reading values ----

// Values by the program's one set of reading rules (DicomValues.h). A number that is not
// finite counts as absent here: a window, a spacing or a position must be usable.
QString text(const DataSetView &set, Tag tag) {
    const std::optional<QByteArray> v = set.value(tag);
    return v ? readTextValue(*v) : QString();
}

QList<double> decimals(const DataSetView &set, Tag tag) {
    const std::optional<QByteArray> v = set.value(tag);
    if (!v)
        return {};
    const QList<double> values = readDecimalStrings(*v);
    // One unusable number discards the whole list; dropping just that number would shift the
    // others into the wrong places.
    for (double d : values)
        if (!std::isfinite(d))
            return {};
    return values;
}

// The first value read by `rule` (readDecimalString or readIntegerString), when it is finite.
std::optional<double> firstNumber(const DataSetView &set, Tag tag, double (*rule)(const QByteArray &) = readDecimalString) {
    const std::optional<QByteArray> v = set.value(tag);
    // NaN stands for a missing value, so one finiteness test covers both absent and unreadable
    // numbers.
    const double d = v ? rule(*v) : std::nan("");
    return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
}

// The windows of one data set or Frame VOI LUT item: none unless centres and widths pair up.
VoiLutModule windows(const DataSetView &set) {
    VoiLutModule voi;
    const QList<double> centers = decimals(set, {0x0028, 0x1050});
    const QList<double> widths = decimals(set, {0x0028, 0x1051});
    if (centers.size() == widths.size()) {
        voi.windowCenter = centers;
        voi.windowWidth = widths;
    }
    return voi;
}

// The Modality LUT Sequence's first table; none when absent or malformed (a descriptor that
// is not three values, entries of more than 16 bits, fewer entries than it declares), where the
// rescale stands. The first mapped value is signed when the pixels are. Entries of 8 bits or
// fewer come one to a word, or two to a word (stored as 8 bits allocated, the first in the low
// byte) when the data holds half as many words as entries.
std::shared_ptr<const ModalityLut> readModalityLut(const DataSetView &set) {
    const std::optional<DataSetView> item = set.item({0x0028, 0x3000}, 0);
    if (!item)
        return nullptr;
    const std::optional<std::vector<quint16>> descriptor = item->words({0x0028, 0x3002});
    const std::optional<std::vector<quint16>> data = item->words({0x0028, 0x3006});
    if (!descriptor || descriptor->size() != 3 || !data)
        return nullptr;
    // The count is a 16-bit word, which cannot hold 65536; DICOM writes that size as 0.
    const size_t entries = (*descriptor)[0] == 0 ? 65536 : (*descriptor)[0];
    const bool signedPixels = set.uint16({0x0028, 0x0103}).value_or(0) == 1;
    auto lut = std::make_shared<ModalityLut>();
    // The same word reads differently by pixel sign: 64512 is -1024 for signed pixels and 64512
    // for unsigned ones.
    lut->firstMapped = signedPixels ? int(qint16((*descriptor)[1])) : int((*descriptor)[1]);
    lut->bits = (*descriptor)[2];
    // For example, 256 entries of 8 bits in 128 words are packed. Rounding up allows for an odd
    // count: 255 entries also take 128 words.
    const bool packed = lut->bits <= 8 && data->size() < entries && data->size() == (entries + 1) / 2;
    if (lut->bits < 1 || lut->bits > 16 || (data->size() < entries && !packed))
        return nullptr;
    // Clears bits above the declared depth: 12 bits give 4095. The shift is done in unsigned int,
    // so 16 bits give 65535 without overflow.
    const quint16 mask = quint16((1u << lut->bits) - 1);
    lut->entries.resize(entries);
    // When packed, entry 4 is the low byte of word 2 and entry 5 its high byte. Words beyond the
    // declared count are ignored.
    for (size_t i = 0; i < entries; ++i)
        lut->entries[i] = (packed ? quint16((*data)[i / 2] >> (8 * (i % 2))) : (*data)[i]) & mask;
    return lut;
}

template <typename T>
void minMax(const PixelView &view, double &low, double &high) {
    const T *values = view.as<T>();
    const qsizetype n = view.sampleCount();
    // Without samples there is no range, and the caller's values stay as they were.
    if (n == 0)
        return;
    T lo = values[0], hi = values[0];
    for (qsizetype i = 1; i < n; ++i) {
        lo = std::min(lo, values[i]);
        hi = std::max(hi, values[i]);
    }
    low = double(lo);
    high = double(hi);
}

} // namespace

// Top-level values win, then the shared functional groups, then the per-frame ones. Values that
// are missing or malformed are left absent instead of failing the read. `pixelData` may be null,
// in which case rows and columns stay 0.
InstanceMetadata readInstanceMetadata(const DicomFile &file, const PixelData *pixelData) {
    const DataSetView set = file.dataSet();
    InstanceMetadata m;
    m.sopInstanceUID = text(set, {0x0008, 0x0018});
    m.series.modality = text(set, {0x0008, 0x0060});
    m.series.studyInstanceUID = text(set, {0x0020, 0x000D});
    m.series.seriesInstanceUID = text(set, {0x0020, 0x000E});
    m.patient.patientId = text(set, {0x0010, 0x0020});
    m.patient.patientName = text(set, {0x0010, 0x0010});
    // The bound keeps the conversion to int within range; a larger number is treated as absent.
    if (const std::optional<double> number = firstNumber(set, {0x0020, 0x0011}, readIntegerString); number && std::abs(*number) < 1e9)
        m.series.seriesNumber = int(*number);

    m.plane.frameOfReferenceUID = text(set, {0x0020, 0x0052});
    if (const QList<double> p = decimals(set, {0x0020, 0x0032}); p.size() == 3)
        m.plane.imagePositionPatient = std::array<double, 3>{p[0], p[1], p[2]};
    if (const QList<double> o = decimals(set, {0x0020, 0x0037}); o.size() == 6)
        m.plane.imageOrientationPatient = std::array<double, 6>{o[0], o[1], o[2], o[3], o[4], o[5]};
    QList<double> spacing = decimals(set, {0x0028, 0x0030});
    if (spacing.size() != 2)
        spacing = decimals(set, {0x0018, 0x1164}); // Imager Pixel Spacing
    // Both spacings are set together or not at all. Without them makeImage falls back to 1 and
    // clears hasPixelSpacing.
    if (spacing.size() == 2 && spacing[0] > 0 && spacing[1] > 0) {
        m.plane.rowPixelSpacing = spacing[0];
        m.plane.columnPixelSpacing = spacing[1];
    }
    m.plane.sliceThickness = firstNumber(set, {0x0018, 0x0050});
    m.plane.sliceLocation = firstNumber(set, {0x0020, 0x1041});

    // The window of an enhanced multi-frame image is in its Frame VOI LUT Sequence: a frame's own
    // groups before the shared ones, when the top level has none.
    m.voi = windows(set);
    if (m.voi.windowCenter.isEmpty()) {
        if (const std::optional<DataSetView> shared = set.item({0x5200, 0x9229}, 0))
            if (const std::optional<DataSetView> voi = shared->item({0x0028, 0x9132}, 0))
                m.voi = windows(*voi);
        bool anyFrame = false;
        std::vector<VoiLutModule> frameWindows;
        // The loop ends at the first index without an item. Each frame adds an entry, empty if it
        // has no window, so that index k stays frame k.
        for (unsigned long k = 0;; ++k) {
            const std::optional<DataSetView> frame = set.item({0x5200, 0x9230}, k);
            if (!frame)
                break;
            const std::optional<DataSetView> voi = frame->item({0x0028, 0x9132}, 0);
            frameWindows.push_back(voi ? windows(*voi) : VoiLutModule{});
            anyFrame = anyFrame || !frameWindows.back().windowCenter.isEmpty();
        }
        // Kept as soon as one frame has a window; voiOfFrame sends the frames with empty entries
        // to the shared one.
        if (anyFrame)
            m.frameWindows = std::move(frameWindows);
    }
    // The rescale of an enhanced multi-frame image is in its Pixel Value Transformation Sequence,
    // shared or per frame (each frame its own; the first frame's stands for the instance), when
    // the top level has none.
    const auto rescale = [](std::optional<double> slope, std::optional<double> intercept) {
        // A zero slope would turn every pixel into the intercept, so it counts as 1, like a
        // missing one. A lone intercept of -1024 gives (1, -1024).
        return std::pair<double, double>(slope && *slope != 0 ? *slope : 1, intercept.value_or(0));
    };
    std::optional<double> slope = firstNumber(set, {0x0028, 0x1053});
    std::optional<double> intercept = firstNumber(set, {0x0028, 0x1052});
    // One of the two at the top level is enough to skip the groups; the other then takes its
    // default.
    if (!slope && !intercept) {
        const std::optional<DataSetView> shared = set.item({0x5200, 0x9229}, 0);
        if (const std::optional<DataSetView> transformation = shared ? shared->item({0x0028, 0x9145}, 0) : std::nullopt) {
            slope = firstNumber(*transformation, {0x0028, 0x1053});
            intercept = firstNumber(*transformation, {0x0028, 0x1052});
        } else {
            bool anyFrame = false;
            for (unsigned long k = 0;; ++k) {
                const std::optional<DataSetView> frame = set.item({0x5200, 0x9230}, k);
                if (!frame)
                    break;
                const std::optional<DataSetView> own = frame->item({0x0028, 0x9145}, 0);
                // A frame without its own rescale gets (1, 0), which keeps the list aligned with
                // the frame numbers.
                m.frameRescales.push_back(own ? rescale(firstNumber(*own, {0x0028, 0x1053}), firstNumber(*own, {0x0028, 0x1052}))
                                              : rescale(std::nullopt, std::nullopt));
                anyFrame = anyFrame || own.has_value();
            }
            if (anyFrame)
                std::tie(slope, intercept) = m.frameRescales.front();
            else
                m.frameRescales.clear();
        }
    }
    // Pairs that already went through `rescale` come out unchanged, so the first frame's values
    // can pass through again.
    std::tie(m.modalityLut.rescaleSlope, m.modalityLut.rescaleIntercept) = rescale(slope, intercept);
    m.modalityLut.lut = readModalityLut(set);

    // Enhanced multi-frame images keep their geometry in functional groups: the shared ones fill
    // what the top level leaves out, the per-frame ones give each frame its position.
    if (const std::optional<DataSetView> shared = set.item({0x5200, 0x9229}, 0)) {
        // Only fills a gap: an orientation found at the top level is kept.
        if (const std::optional<DataSetView> o = shared->item({0x0020, 0x9116}, 0); o && !m.plane.imageOrientationPatient)
            if (const QList<double> v = decimals(*o, {0x0020, 0x0037}); v.size() == 6)
                m.plane.imageOrientationPatient = std::array<double, 6>{v[0], v[1], v[2], v[3], v[4], v[5]};
        if (const std::optional<DataSetView> measures = shared->item({0x0028, 0x9110}, 0)) {
            // Tests the row spacing alone, which is enough because the two spacings are always set
            // as a pair.
            if (const QList<double> v = decimals(*measures, {0x0028, 0x0030});
                v.size() == 2 && v[0] > 0 && v[1] > 0 && !m.plane.rowPixelSpacing) {
                m.plane.rowPixelSpacing = v[0];
                m.plane.columnPixelSpacing = v[1];
            }
            if (!m.plane.sliceThickness)
                m.plane.sliceThickness = firstNumber(*measures, {0x0018, 0x0050});
        }
    }
    for (unsigned long k = 0;; ++k) {
        const std::optional<DataSetView> frame = set.item({0x5200, 0x9230}, k);
        if (!frame)
            break;
        const std::optional<DataSetView> position = frame->item({0x0020, 0x9113}, 0);
        const QList<double> p = position ? decimals(*position, {0x0020, 0x0032}) : QList<double>();
        // If the third of ten frames lacks a position, the two already read are dropped too, and
        // planeOfFrame gives the instance's position for all ten.
        if (p.size() != 3) { // all frames or none
            m.framePositions.clear();
            break;
        }
        m.framePositions.push_back({p[0], p[1], p[2]});
        // The plane holds a single orientation, so the first frame's stands for all when neither
        // the top level nor the shared groups gave one.
        if (k == 0 && !m.plane.imageOrientationPatient)
            if (const std::optional<DataSetView> o = frame->item({0x0020, 0x9116}, 0))
                if (const QList<double> v = decimals(*o, {0x0020, 0x0037}); v.size() == 6)
                    m.plane.imageOrientationPatient = std::array<double, 6>{v[0], v[1], v[2], v[3], v[4], v[5]};
    }

    if (pixelData) {
        m.pixel = pixelData->module();
        m.plane.rows = m.pixel.rows;
        m.plane.columns = m.pixel.columns;
    }
    return m;
}

// Runs on a worker, so it works from its arguments alone. The order matters: the modality table
// comes before the SUV scaling, and the pixel range is measured last. Exceptions are left to the
// caller, which load turns into an error text.
ImagePtr makeImage(const QString &imageId, const InstanceMetadata &metadata, const PixelData &pixelData, int frame,
                   const std::optional<ScalingModule> &scaling) {
    DecodedFrame decoded = decodeFrame(pixelData, frame);
    auto image = std::make_shared<Image>();
    image->imageId = imageId;
    image->photometric = decoded.photometric;
    image->rows = decoded.pixels.rows();
    image->columns = decoded.pixels.columns();
    image->rowPixelSpacing = metadata.plane.rowPixelSpacing.value_or(1);
    image->columnPixelSpacing = metadata.plane.columnPixelSpacing.value_or(1);
    // Tells a real spacing of 1 mm from the fallback of 1 above.
    image->hasPixelSpacing = metadata.plane.rowPixelSpacing && metadata.plane.columnPixelSpacing;
    // Provisional: the table and the SUV step below reset the rescale to 1 and 0 once they have
    // applied it to the pixels.
    image->slope = metadata.modalityLutOfFrame(frame).rescaleSlope;
    image->intercept = metadata.modalityLutOfFrame(frame).rescaleIntercept;
    const VoiLutModule windows = metadata.voiOfFrame(frame);
    image->windowCenters = windows.windowCenter;
    image->windowWidths = windows.windowWidth;
    image->imagePositionPatient = metadata.planeOfFrame(frame).imagePositionPatient;
    image->imageOrientationPatient = metadata.plane.imageOrientationPatient;
    image->frameOfReferenceUID = metadata.plane.frameOfReferenceUID;
    image->modality = metadata.series.modality;
    if (decoded.photometric == QLatin1String("PALETTE COLOR"))
        image->palette = std::make_shared<const PixelModule>(pixelData.module());
    image->floatPixelData = pixelData.module().floatData != PixelModule::Float::None;

    // Only single-sample whole-number pixels can index the table; palette images are left out
    // because their values index the colour tables.
    if (const ModalityLut *lut = metadata.modalityLut.lut.get();
        lut && decoded.pixels.samplesPerPixel() == 1 && !isFloat(decoded.pixels.type()) && !image->palette) {
        // The table replaces the rescale: the pixels become its (unsigned) output values.
        PixelBuffer mapped(SampleType::UInt16, image->rows, image->columns, 1);
        const PixelView stored = decoded.pixels.view();
        quint16 *out = mapped.as<quint16>();
        visitSampleType(stored.type, [&](auto sample) {
            using T = decltype(sample);
            // With a first mapped value of -1024, a stored -1000 takes entry 24 and a stored -2000
            // is clamped to entry 0.
            const T *in = stored.as<T>();
            for (qsizetype i = 0; i < stored.sampleCount(); ++i)
                out[i] = lut->at(double(in[i]));
        });
        decoded.pixels = std::move(mapped);
        // Left as they were, the file's rescale would be applied on top of the table's output.
        image->slope = 1;
        image->intercept = 0;
    }

    // `scaling` is empty when no provider gave factors; PT pixels then stay as stored, with their
    // rescale still to apply.
    if (scaling && metadata.series.modality == QLatin1String("PT") && decoded.pixels.samplesPerPixel() == 1) {
        // Body-weight SUV: the modality rescale and the factor folded into float pixels.
        PixelBuffer suv(SampleType::Float32, image->rows, image->columns, 1);
        const PixelView stored = decoded.pixels.view();
        float *out = suv.as<float>();
        // Slope and intercept come from the image and not from the metadata, because a table
        // applied above has already reset them to 1 and 0. A stored 500 with slope 2, intercept 0
        // and factor 0.01 becomes 10.
        const double factor = scaling->suvbw, slope = image->slope, intercept = image->intercept;
        visitSampleType(stored.type, [&](auto sample) {
            using T = decltype(sample);
            const T *in = stored.as<T>();
            for (qsizetype i = 0; i < stored.sampleCount(); ++i)
                out[i] = float((double(in[i]) * slope + intercept) * factor);
        });
        image->pixels = std::move(suv);
        image->slope = 1;
        image->intercept = 0;
        image->scaling = scaling;
        // The file's windows are over the modality values (Bq/ml): the same windows in SUV.
        const VoiLutModule windows = scaledWindows(metadata.voiOfFrame(frame), factor);
        // For example, centre 1000.5 and width 2001 with a factor of 0.01 become 10.5 and 21. A
        // factor that is not positive leaves no windows.
        image->windowCenters = windows.windowCenter;
        image->windowWidths = windows.windowWidth;
    } else {
        image->pixels = std::move(decoded.pixels);
    }
    // Measured on the final pixels, whose type may have changed above, so the range is in their
    // units and before any remaining slope and intercept.
    visitSampleType(image->pixels.type(), [&](auto sample) {
        minMax<decltype(sample)>(image->pixels.view(), image->minPixelValue, image->maxPixelValue);
    });
    return image;
}

// Must run before wadouri ids can be loaded. Later calls do nothing, which keeps the metadata
// provider from being added twice.
void WadoUriLoader::install() {
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    ImageLoaders::registerLoader(QStringLiteral("wadouri"), &WadoUriLoader::load);
    ImageLoaders::registerMetadataLoader(QStringLiteral("wadouri"), &WadoUriLoader::loadMetadata);
    Metadata::addProvider(&provideMetadata, 0);
}

// Gives all frames of a file the same key: "wadouri:a?frame=3" and "wadouri:a" both give "a". An
// id without the scheme is accepted as it is.
QString WadoUriLoader::address(const QString &imageId) {
    QString rest = imageId.startsWith(QLatin1String("wadouri:")) ? imageId.mid(8) : imageId;
    const qsizetype query = rest.indexOf(QLatin1Char('?'));
    return query < 0 ? rest : rest.left(query);
}

// Frames count from 0, which is also the answer when the id names none. The first "frame=" pair
// decides: "a?x=1&frame=3" gives 3.
int WadoUriLoader::frame(const QString &imageId) {
    const qsizetype query = imageId.indexOf(QLatin1Char('?'));
    if (query < 0)
        return 0;
    for (const QString &pair : imageId.mid(query + 1).split(QLatin1Char('&'))) {
        if (pair.startsWith(QLatin1String("frame="))) {
            bool ok = false;
            const int k = pair.mid(6).toInt(&ok);
            // An unreadable number gives -1, so that it is not mistaken for the first frame.
            return ok ? k : -1;
        }
    }
    return 0;
}

int WadoUriLoader::filesParsed() { return parsedCount(); }

namespace {

// The fetch and parse of the address in use, else a new one started now.
std::shared_ptr<FileLoad> fileLoad(const QString &fileAddress) {
    std::shared_ptr<FileLoad> file = filesInUse().value(fileAddress);
    if (!file) {
        file = std::make_shared<FileLoad>();
        // Registered before the fetch starts: fetchFile runs at once, and if it fails before
        // suspending it must find its entry here to remove it.
        filesInUse().insert(fileAddress, file);
        fetchFile(file, fileAddress); // eager; ends by itself and signals `finished`
    }
    return file;
}

// Waits for the file's parse; fails with its error, named by the image id.
QCoro::Task<> whenParsed(std::shared_ptr<FileLoad> file, QString imageId) {
    // The signal is not repeated, so waiting for it after the load has ended would never finish.
    if (file->state == FileLoad::State::Loading)
        co_await qCoro(file.get(), &FileLoad::finished);
    // The stored error is shared by all frames of the file; each waiter adds its own image id.
    if (file->state == FileLoad::State::Failed)
        throw ImageLoadError(imageId.toStdString() + ": " + file->error.toStdString());
}

} // namespace

QCoro::Task<> WadoUriLoader::loadMetadata(QString imageId) {
    const QString fileAddress = address(imageId);
    // Metadata outlives the parsed file, so one successful parse of an address answers for all its
    // frames without another fetch.
    if (metadataByAddress().contains(fileAddress))
        co_return;
    std::shared_ptr<FileLoad> file = fileLoad(fileAddress);
    FileUse use(file, fileAddress); // the parsed file is let go as soon as no frame needs it
    QCoro::Task<> parsing = whenParsed(file, imageId);
    co_await parsing;
}

QCoro::Task<ImagePtr> WadoUriLoader::load(QString imageId) {
    const QString fileAddress = address(imageId);
    const int k = frame(imageId);
    std::shared_ptr<FileLoad> file = fileLoad(fileAddress);
    // Counted before the first suspension and until this coroutine ends, also by an exception, so
    // frames requested during the decode share the same parse.
    FileUse use(file, fileAddress);
    QCoro::Task<> parsing = whenParsed(file, imageId);
    co_await parsing;

    ParsedPtr parsed = file->parsed;
    std::optional<ScalingModule> scaling;
    // Asked here because the provider registry belongs to the UI thread; the worker gets the
    // answer by value.
    if (parsed->metadata.series.modality == QLatin1String("PT"))
        scaling = Metadata::get<ScalingModule>(modules::scaling, imageId);
    // The lambda owns copies of what it needs, including a reference to the parsed file, so it
    // does not depend on this coroutine's variables.
    QFuture<DecodeResult> decoding = QtConcurrent::run(DecodeWorkers::pool(), [parsed, imageId, k, scaling] {
        DecodeActivityObserver *observer = DecodeActivity::observer();
        QString refused;
        // A refusal returns before `ended` exists, so decodeEnded is reported only for decodes
        // that were allowed to start.
        if (observer && !observer->decodeStarting(imageId, refused))
            return DecodeResult{nullptr, refused};
        // Reports the end from its destructor, which covers the successful return and the failed
        // one alike.
        struct Ended {
            DecodeActivityObserver *observer;
            const QString &imageId;
            ~Ended() {
                if (observer)
                    observer->decodeEnded(imageId);
            }
        } ended{observer, imageId};
        try {
            return DecodeResult{makeImage(imageId, parsed->metadata, *parsed->pixels, k, scaling), {}};
        } catch (const std::exception &e) {
            return DecodeResult{nullptr, QString::fromUtf8(e.what())};
        }
    });
    DecodeResult result = co_await decoding;
    if (!result.image)
        throw ImageLoadError(imageId.toStdString() + ": " + result.error.toStdString());
    co_return result.image;
}

} // namespace tavorin::toolkit

#include "WadoUriLoader.moc"
