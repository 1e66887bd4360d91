// The wadouri loader, the image cache and the metadata providers, fed by a request hook that
// serves fixture files from memory and counts the requests it answers.
#include "app/Async.h"
#include "support/Answers.h"
#include "support/DicomFixture.h"
#include "support/TestSupport.h"
#include "toolkit/dicom/DicomFile.h"
#include "toolkit/dicom/FrameDecoder.h"
#include "toolkit/dicom/PixelData.h"
#include "toolkit/loading/Events.h"
#include "toolkit/loading/ImageCache.h"
#include "toolkit/loading/Metadata.h"
#include "toolkit/loading/RequestHooks.h"
#include "toolkit/loading/WadoUriLoader.h"

#include <QHash>
#include <QtEndian>
#include <QSignalSpy>

#include <gtest/gtest.h>

using namespace tavorin;
using namespace tavorin::test;
using namespace tavorin::toolkit;

namespace {

class ImageLoadingTest : public ::testing::Test {
protected:
    void SetUp() override {
        WadoUriLoader::install();
        serveFiles(&files, &requests);
    }

    static QString id(const QString &address, int frame) { return "wadouri:" + address + "?frame=" + QString::number(frame); }

    QHash<QString, QByteArray> files;
    QHash<QString, int> requests;
};

template <typename T>
std::vector<T> values(const Image &image) {
    const T *p = image.pixels.view().as<T>();
    return std::vector<T>(p, p + image.pixels.sampleCount());
}

TEST_F(ImageLoadingTest, frames_of_one_file_share_one_request_and_give_their_own_pixels) {
    DicomFixture three;
    three.frames("3", 3);
    files["mem://three"] = three.bytes();
    const int parsedBefore = WadoUriLoader::filesParsed();

    // All three start before the file has arrived: one request, one parse.
    std::vector<QCoro::Task<ImagePtr>> loads;
    for (int k = 0; k < 3; ++k)
        loads.push_back(WadoUriLoader::load(id("mem://three", k)));
    for (int k = 0; k < 3; ++k) {
        const ImagePtr image = blockOn(std::move(loads[size_t(k)]));
        ASSERT_EQ(image->pixels.type(), SampleType::UInt16);
        // The fixture numbers the samples of all frames 0, 1, 2, ...: frame k starts at 16 k.
        EXPECT_EQ(values<quint16>(*image).front(), 16 * k);
        EXPECT_EQ(image->minPixelValue, 16 * k);
        EXPECT_EQ(image->maxPixelValue, 16 * k + 15);
    }
    EXPECT_EQ(requests["mem://three"], 1);
    EXPECT_EQ(WadoUriLoader::filesParsed(), parsedBefore + 1);

    // Once no frame is loading the file is no longer held: a later load fetches it again.
    blockOn(WadoUriLoader::load(id("mem://three", 1)));
    EXPECT_EQ(requests["mem://three"], 2);
}

TEST_F(ImageLoadingTest, carries_geometry_rescale_and_windows) {
    DicomFixture ct;
    ct.set(0x0028, 0x0030, "0.5\\0.7")
        .set(0x0020, 0x0032, "-10\\-20\\30.5")
        .set(0x0020, 0x0037, "1\\0\\0\\0\\1\\0")
        .set(0x0020, 0x0052, "1.2.3.9")
        .set(0x0028, 0x1053, "2")
        .set(0x0028, 0x1052, "-1024")
        .set(0x0028, 0x1050, "40\\400")
        .set(0x0028, 0x1051, "400\\2000");
    files["mem://ct"] = ct.bytes();
    const ImagePtr image = blockOn(WadoUriLoader::load(id("mem://ct", 0)));
    EXPECT_EQ(image->rows, 4);
    EXPECT_EQ(image->columns, 4);
    EXPECT_DOUBLE_EQ(image->rowPixelSpacing, 0.5);
    EXPECT_DOUBLE_EQ(image->columnPixelSpacing, 0.7);
    EXPECT_DOUBLE_EQ(image->slope, 2);
    EXPECT_DOUBLE_EQ(image->intercept, -1024);
    EXPECT_EQ(image->windowCenters, (QList<double>{40, 400}));
    EXPECT_EQ(image->windowWidths, (QList<double>{400, 2000}));
    ASSERT_TRUE(image->imagePositionPatient);
    EXPECT_DOUBLE_EQ((*image->imagePositionPatient)[2], 30.5);
    EXPECT_EQ(image->frameOfReferenceUID, "1.2.3.9");
    EXPECT_EQ(image->photometric, "MONOCHROME2");

    // The loader's own provider answers for what it has parsed.
    const auto plane = Metadata::get<ImagePlaneModule>(modules::imagePlane, id("mem://ct", 0));
    ASSERT_TRUE(plane);
    EXPECT_EQ(plane->rows, 4);
    EXPECT_EQ(*plane->rowPixelSpacing, 0.5);
    EXPECT_FALSE(Metadata::get<ImagePlaneModule>(modules::imagePlane, id("mem://other", 0)));
}

TEST_F(ImageLoadingTest, a_scaling_provider_turns_pt_pixels_into_suv) {
    Metadata::addProvider(
        [](const QString &module, const QString &) -> std::any {
            if (module == modules::scaling)
                return ScalingModule{0.5, 2.0, std::nullopt, std::nullopt};
            return {};
        },
        9999);
    DicomFixture pt;
    pt.set(0x0008, 0x0060, "PT").set(0x0028, 0x1053, "3").set(0x0028, 0x1052, "10").set(0x0028, 0x1050, "1000").set(0x0028, 0x1051, "2000");
    files["mem://pt"] = pt.bytes();
    DicomFixture ct;
    files["mem://ct"] = ct.bytes();

    const ImagePtr suv = blockOn(WadoUriLoader::load(id("mem://pt", 0)));
    ASSERT_EQ(suv->pixels.type(), SampleType::Float32);
    const std::vector<float> v = values<float>(*suv);
    for (size_t i = 0; i < v.size(); ++i)
        EXPECT_FLOAT_EQ(v[i], float((double(i) * 3 + 10) * 0.5));
    EXPECT_EQ(suv->slope, 1);
    EXPECT_EQ(suv->intercept, 0);
    ASSERT_TRUE(suv->scaling);
    EXPECT_EQ(*suv->scaling->suvbsa, 2.0);
    // The file's window over the rescaled values, in SUV: its bounds 0 .. 1999 halve.
    EXPECT_EQ(suv->windowCenters, QList<double>{500.25});
    EXPECT_EQ(suv->windowWidths, QList<double>{1000.5});

    // The provider answers for any image, but only PT images are scaled.
    const ImagePtr plain = blockOn(WadoUriLoader::load(id("mem://ct", 0)));
    EXPECT_EQ(plain->pixels.type(), SampleType::UInt16);
    EXPECT_FALSE(plain->scaling);
}

TEST_F(ImageLoadingTest, failures_name_the_image_and_the_cause) {
    DicomFixture noPixels;
    noPixels.withoutPixelData();
    files["mem://sr"] = noPixels.bytes();
    files["mem://garbage"] = QByteArray(300, 'x');
    DicomFixture one;
    files["mem://one"] = one.bytes();

    const std::pair<QString, const char *> cases[] = {
        {id("mem://missing", 0), "nothing stored at mem://missing"},
        {id("mem://sr", 0), "no pixel data"},
        {id("mem://garbage", 0), "not a DICOM Part 10 file"},
        {id("mem://one", 1), "the file has 1 frames"},
    };
    for (const auto &[imageId, cause] : cases) {
        try {
            blockOn(WadoUriLoader::load(imageId));
            ADD_FAILURE() << imageId.toStdString() << " loaded";
        } catch (const ImageLoadError &e) {
            EXPECT_NE(std::string(e.what()).find(imageId.toStdString()), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(cause), std::string::npos) << e.what();
        }
    }
    // The failures leave the loader working.
    EXPECT_EQ(blockOn(WadoUriLoader::load(id("mem://one", 0)))->rows, 4);
}

TEST_F(ImageLoadingTest, load_and_cache_gives_the_cached_image_or_the_load_in_flight) {
    DicomFixture three;
    three.frames("3", 3);
    files["mem://three"] = three.bytes();
    ImageCache &cache = ImageCache::shared();
    QSignalSpy added(&Events::shared(), &Events::imageCacheImageAdded);

    QCoro::Task<ImagePtr> first = cache.loadAndCacheImage(id("mem://three", 2));
    QCoro::Task<ImagePtr> second = cache.loadAndCacheImage(id("mem://three", 2));
    EXPECT_TRUE(cache.pending(id("mem://three", 2)));
    const ImagePtr a = blockOn(std::move(first));
    const ImagePtr b = blockOn(std::move(second));
    EXPECT_EQ(a, b);
    const ImagePtr c = blockOn(cache.loadAndCacheImage(id("mem://three", 2)));
    EXPECT_EQ(a, c);
    EXPECT_EQ(requests["mem://three"], 1);
    ASSERT_EQ(added.count(), 1);
    EXPECT_EQ(added.first().first().toString(), id("mem://three", 2));

    // A failed load does not enter the cache and is tried again next time.
    EXPECT_THROW(blockOn(cache.loadAndCacheImage(id("mem://absent", 0))), ImageLoadError);
    EXPECT_FALSE(cache.contains(id("mem://absent", 0)));
    EXPECT_FALSE(cache.pending(id("mem://absent", 0)));
    EXPECT_THROW(blockOn(cache.loadAndCacheImage(id("mem://absent", 0))), ImageLoadError);
    EXPECT_EQ(requests["mem://absent"], 2);
}

// A load that may not evict enters only beside what is held, yet its callers get the image; a
// load that another caller joins with eviction allowed evicts as usual.
TEST_F(ImageLoadingTest, a_load_that_may_not_evict_enters_only_when_it_fits) {
    DicomFixture three;
    three.frames("3", 3);
    files["mem://three"] = three.bytes();
    ImageCache &cache = ImageCache::shared();
    cache.purge();
    const LoadOptions noEviction{0, RequestType::Prefetch, false};
    const ImagePtr first = blockOn(cache.loadAndCacheImage(id("mem://three", 0), noEviction));
    ASSERT_TRUE(cache.contains(first->imageId)); // room for it
    cache.setMaximumSizeBytes(first->sizeInBytes() + first->sizeInBytes() / 2);
    QSignalSpy removed(&Events::shared(), &Events::imageCacheImageRemoved);

    const ImagePtr second = blockOn(cache.loadAndCacheImage(id("mem://three", 1), noEviction));
    ASSERT_TRUE(second);
    EXPECT_FALSE(cache.contains(second->imageId));
    EXPECT_TRUE(cache.contains(first->imageId));
    EXPECT_EQ(removed.count(), 0);

    QCoro::Task<ImagePtr> prefetching = cache.loadAndCacheImage(id("mem://three", 2), noEviction);
    QCoro::Task<ImagePtr> viewing = cache.loadAndCacheImage(id("mem://three", 2));
    blockOn(std::move(prefetching));
    blockOn(std::move(viewing));
    EXPECT_TRUE(cache.contains(id("mem://three", 2)));
    EXPECT_FALSE(cache.contains(first->imageId));
    EXPECT_EQ(removed.count(), 1);
    cache.setMaximumSizeBytes(ImageCache::kDefaultMaximumSize);
}

std::shared_ptr<Image> fakeImage(const QString &imageId, int rows) {
    auto image = std::make_shared<Image>();
    image->imageId = imageId;
    image->rows = rows;
    image->columns = 100;
    image->pixels = PixelBuffer(SampleType::UInt8, rows, 100, 1);
    return image;
}

TEST(ImageCacheTest, evicts_least_recently_used_images_to_stay_within_its_limit) {
    ImageCache &cache = ImageCache::shared();
    cache.purge();
    const qint64 one = fakeImage("x", 100)->sizeInBytes();
    cache.setMaximumSizeBytes(3 * one + one / 2); // room for three
    QSignalSpy removed(&Events::shared(), &Events::imageCacheImageRemoved);

    for (const char *name : {"a", "b", "c"})
        cache.put(fakeImage(name, 100));
    ASSERT_TRUE(cache.get("a")); // a is now the most recently used: b goes first
    cache.put(fakeImage("d", 100));
    EXPECT_FALSE(cache.contains("b"));
    EXPECT_TRUE(cache.contains("a"));
    EXPECT_EQ(cache.imageCount(), 3);
    EXPECT_LE(cache.cacheSizeBytes(), cache.maximumSizeBytes());

    // A large image evicts as many as it needs, oldest first.
    cache.put(fakeImage("big", 250));
    EXPECT_EQ(removed.count(), 3);
    EXPECT_EQ(removed.at(0).first().toString(), "b");
    EXPECT_EQ(removed.at(1).first().toString(), "c");
    EXPECT_EQ(removed.at(2).first().toString(), "a");
    EXPECT_LE(cache.cacheSizeBytes(), cache.maximumSizeBytes());

    // One that cannot fit at all is refused and evicts nothing.
    EXPECT_THROW(cache.put(fakeImage("huge", 400)), ImageLoadError);
    EXPECT_TRUE(cache.contains("big"));

    // Lowering the limit evicts at once.
    cache.setMaximumSizeBytes(one);
    EXPECT_EQ(cache.imageCount(), 0);
}

TEST(MetadataTest, providers_are_asked_from_the_highest_priority_down) {
    Metadata::removeAllProviders();
    QStringList asked;
    Metadata::addProvider([&](const QString &, const QString &) -> std::any { asked << "low"; return VoiLutModule{{1}, {2}}; }, 0);
    Metadata::addProvider([&](const QString &, const QString &id) -> std::any {
        asked << "high";
        return id == "mine" ? std::any(VoiLutModule{{9}, {9}}) : std::any();
    }, 9999);
    Metadata::addProvider([&](const QString &, const QString &) -> std::any { asked << "middle"; return {}; }, 10);

    EXPECT_EQ(Metadata::get<VoiLutModule>(modules::voiLut, "mine")->windowCenter, QList<double>{9});
    EXPECT_EQ(asked, (QStringList{"high"}));
    asked.clear();
    EXPECT_EQ(Metadata::get<VoiLutModule>(modules::voiLut, "other")->windowCenter, QList<double>{1});
    EXPECT_EQ(asked, (QStringList{"high", "middle", "low"}));
    // An answer of another type counts as none for the typed getter.
    EXPECT_FALSE(Metadata::get<ScalingModule>(modules::scaling, "other"));
    Metadata::removeAllProviders();
}

} // namespace

namespace {

// The file as some writers make it: its data set in implicit VR, its meta naming explicit VR
// little endian.
QByteArray underExplicitSyntax(const QByteArray &implicitFile) {
    const QByteArray implicitUid("1.2.840.10008.1.2\0", 18), explicitUid("1.2.840.10008.1.2.1\0", 20);
    const QByteArray header = QByteArray("\x02\x00\x10\x00UI", 6) + char(implicitUid.size()) + '\0';
    const qsizetype at = implicitFile.indexOf(header + implicitUid);
    Q_ASSERT(at > 0);
    QByteArray out = implicitFile;
    out.replace(at, header.size() + implicitUid.size(), QByteArray("\x02\x00\x10\x00UI", 6) + char(explicitUid.size()) + '\0' + explicitUid);
    // (0002,0000) at 132 holds the length of the rest of the group.
    auto *groupLength = reinterpret_cast<uchar *>(out.data() + 140);
    qToLittleEndian<quint32>(qFromLittleEndian<quint32>(groupLength) + 2, groupLength);
    return out;
}

TEST(DicomFileTest, an_implicit_vr_data_set_under_an_explicit_vr_syntax_is_read_and_damage_is_still_refused) {
    DicomFixture f;
    f.set(0x0008, 0x103E, "Odd writer");
    const QByteArray implicit = f.bytes(DicomFixture::Syntax::ImplicitLittle);
    const QByteArray mislabelled = underExplicitSyntax(implicit);

    const DicomFile file = DicomFile::parse(mislabelled);
    EXPECT_EQ(file.transferSyntaxUid(), "1.2.840.10008.1.2.1");
    EXPECT_EQ(file.dataSet().value({0x0008, 0x103E}), QByteArray("Odd writer"));
    EXPECT_EQ(file.dataSet().uint16({0x0028, 0x0010}), quint16(4));
    const auto decode = [](const QByteArray &bytes) {
        const DecodedFrame frame = decodeFrame(*PixelData::from(std::make_shared<const DicomFile>(DicomFile::parse(bytes))), 0);
        const PixelView view = frame.pixels.view();
        return QByteArray(reinterpret_cast<const char *>(view.data), view.byteCount());
    };
    EXPECT_EQ(decode(mislabelled), decode(implicit));

    const qsizetype dataSetAt = 144 + qFromLittleEndian<quint32>(mislabelled.constData() + 140);
    const struct {
        QByteArray bytes;
        const char *cause;
    } refused[] = {
        // Read in implicit VR too, it still ends inside its pixel data.
        {mislabelled.left(mislabelled.size() - 7), "written in implicit VR under the explicit-VR transfer syntax 1.2.840.10008.1.2.1"},
        // No VR letters, but the first element would run past the end: damage, not implicit VR.
        {QByteArray(mislabelled).replace(dataSetAt + 4, 4, QByteArray("\xff\xff\xff\x7f", 4)), "truncated or damaged"},
        // The syntax that the data set is written in: nothing to undo.
        {implicit.left(implicit.size() - 7), "truncated or damaged"},
    };
    for (const auto &c : refused) {
        try {
            DicomFile::parse(c.bytes);
            ADD_FAILURE() << c.cause << ": parsed";
        } catch (const DicomParseError &e) {
            EXPECT_NE(std::string(e.what()).find(c.cause), std::string::npos) << e.what();
        }
    }
}

// Native YBR_FULL_422 at 16 bits: two samples per pixel are stored, and the decoder reads just
// those (it read three per pixel, past the end of the element).
TEST(NativeDecodingTest, subsampled_ybr_at_16_bits_reads_two_samples_per_pixel) {
    DicomFixture f;
    f.set(0x0028, 0x0010, "2").set(0x0028, 0x0011, "2").set(0x0028, 0x0002, "3").set(0x0028, 0x0006, "0");
    f.set(0x0028, 0x0004, "YBR_FULL_422");
    // Y0 Y1 Cb Cr per pair of pixels; neutral chroma gives grey.
    f.pixelValues({1000, 2000, 32768, 32768, 3000, 4000, 32768, 32768});
    const QByteArray bytes = f.bytes();
    const auto pixels = PixelData::from(std::make_shared<const DicomFile>(DicomFile::parse(bytes)));
    const DecodedFrame frame = decodeFrame(*pixels, 0);
    EXPECT_EQ(frame.photometric, "RGB");
    ASSERT_EQ(frame.pixels.sampleCount(), 12);
    const quint16 *rgb = frame.pixels.view().as<quint16>();
    const quint16 grey[] = {1000, 2000, 3000, 4000};
    for (int p = 0; p < 4; ++p)
        for (int c = 0; c < 3; ++c)
            EXPECT_EQ(rgb[p * 3 + c], grey[p]) << "pixel " << p << " sample " << c;
}

// Single-bit YBR_FULL_422 is read as three samples per pixel, so the size check must ask for
// that many: data sized for two per pixel is refused rather than read past its end.
TEST(NativeDecodingTest, single_bit_ybr_is_checked_for_three_samples_per_pixel) {
    DicomFixture f;
    f.set(0x0028, 0x0010, "8").set(0x0028, 0x0011, "8").set(0x0028, 0x0002, "3").set(0x0028, 0x0006, "0");
    f.set(0x0028, 0x0004, "YBR_FULL_422").set(0x0028, 0x0100, "1").set(0x0028, 0x0101, "1").set(0x0028, 0x0102, "0");
    f.pixelValues(QList<quint16>(8, 0x5555)); // 16 bytes: 8 x 8 x 2 bits
    const QByteArray bytes = f.bytes();
    try {
        const auto pixels = PixelData::from(std::make_shared<const DicomFile>(DicomFile::parse(bytes)));
        (void)decodeFrame(*pixels, 0);
        ADD_FAILURE() << "decoded a frame from too few bytes";
    } catch (const std::exception &e) {
        EXPECT_NE(std::string(e.what()).find("a frame needs 24"), std::string::npos) << e.what();
    }
}

} // namespace
