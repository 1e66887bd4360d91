// Streaming volumes: made from a series' image ids through the wadouri loader, filled as frames
// decode, sharing their slices' memory with the image cache; the volume cache in front of them.
// Files are served from memory by a request hook.
#include "support/Answers.h"
#include "support/DicomFixture.h"
#include "support/TestSupport.h"
#include "toolkit/loading/ImageCache.h"
#include "toolkit/loading/RequestHooks.h"
#include "toolkit/loading/WadoUriLoader.h"
#include "toolkit/volume/VolumeCache.h"

#include <QHash>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

using namespace tavorin;
using namespace tavorin::test;
using namespace tavorin::toolkit;

namespace {

class StreamingVolumeTest : public ::testing::Test {
protected:
    void SetUp() override {
        WadoUriLoader::install();
        serveFiles(&files);
        ImageCache::shared().purge();
        VolumeCache::shared().purge();
    }
    void TearDown() override {
        VolumeCache::shared().purge();
        ImageCache::shared().purge();
        VolumeCache::shared().setMaximumSizeBytes(VolumeCache::kDefaultMaximumSize);
    }

    // An axial 4 x 4 series at the positions in `z` (in that order); pixel i of the image at z is
    // 100 x z + i. Gives the image ids in the same order.
    QStringList series(const QByteArray &uid, const QList<double> &z) {
        QStringList ids;
        for (qsizetype n = 0; n < z.size(); ++n) {
            QList<quint16> values;
            for (int i = 0; i < 16; ++i)
                values << quint16(100 * z[n] + i);
            DicomFixture f;
            f.set(0x0020, 0x000E, uid).set(0x0008, 0x0018, uid + "." + QByteArray::number(n + 1));
            f.set(0x0020, 0x0052, "1.2.3.9").set(0x0020, 0x0037, "1\\0\\0\\0\\1\\0");
            f.set(0x0020, 0x0032, "0\\0\\" + QByteArray::number(z[n], 'f', 3)).set(0x0028, 0x0030, "0.5\\0.5");
            f.pixelValues(values);
            const QString address = "mem://" + QString::fromLatin1(uid) + "/" + QString::number(n);
            files.insert(address, f.bytes());
            ids << "wadouri:" + address;
        }
        return ids;
    }

    // A series of 1 x 1 images at the positions in `z`, the pixel of image n holding n.
    QStringList pointSeries(const QByteArray &uid, const QList<double> &z) {
        QStringList ids;
        for (qsizetype n = 0; n < z.size(); ++n) {
            DicomFixture f;
            f.set(0x0020, 0x000E, uid).set(0x0008, 0x0018, uid + "." + QByteArray::number(n + 1));
            f.set(0x0020, 0x0052, "1.2.3.9").set(0x0020, 0x0037, "1\\0\\0\\0\\1\\0");
            f.set(0x0020, 0x0032, "0\\0\\" + QByteArray::number(z[n], 'f', 4)).set(0x0028, 0x0030, "0.5\\0.5");
            f.set(0x0028, 0x0010, "1").set(0x0028, 0x0011, "1").pixelValues({quint16(n)});
            const QString address = "mem://" + QString::fromLatin1(uid) + "/" + QString::number(n);
            files.insert(address, f.bytes());
            ids << "wadouri:" + address;
        }
        return ids;
    }

    std::shared_ptr<StreamingImageVolume> create(const QString &volumeId, const QStringList &ids) {
        return blockOn(VolumeCache::shared().createAndCacheVolume(volumeId, ids));
    }

    QHash<QString, QByteArray> files;
};

TEST_F(StreamingVolumeTest, slices_arrive_in_position_order_and_share_their_memory_with_the_image_cache) {
    QList<double> z = spaced(12, 0, 2);
    std::shuffle(z.begin(), z.end(), std::mt19937(7));
    const QStringList ids = series("1.2.3.40", z);
    // Images already in the cache when the volume loads are taken over as well.
    blockOn(ImageCache::shared().loadAndCacheImage(ids[0]));

    const auto volume = create(QStringLiteral("streamingImageVolume:a"), ids);
    ASSERT_EQ(volume->volume()->slices(), 12);
    QSignalSpy finished(volume.get(), &StreamingImageVolume::loadFinished);
    volume->load();
    EXPECT_TRUE(blockOn(volume->whenLoaded()));
    EXPECT_EQ(volume->loadState(), StreamingImageVolume::LoadState::Loaded);
    EXPECT_EQ(finished.count(), 1);

    for (int k = 0; k < 12; ++k) {
        SCOPED_TRACE(k);
        // Slice k is the image at z = 2k, whatever order the ids came in.
        const QString id = volume->imageIdOfSlice(k);
        EXPECT_EQ(id, ids[z.indexOf(2.0 * k)]);
        EXPECT_EQ(volume->sliceOfImageId(id), k);
        EXPECT_EQ(volume->volume()->value(3, 1, k), 100 * 2 * k + 7);
        const ImagePtr image = ImageCache::shared().get(id);
        ASSERT_TRUE(image);
        EXPECT_TRUE(image->pixelsInVolume);
        EXPECT_EQ(image->pixels.view().data, volume->volume()->sliceData(k));
        EXPECT_EQ(image->pixels.view().as<quint16>()[7], quint16(100 * 2 * k + 7));
    }
    // The series is held once: the image cache counts no pixel bytes for it.
    EXPECT_EQ(ImageCache::shared().cacheSizeBytes(), qint64(12 * sizeof(Image)));
    EXPECT_EQ(VolumeCache::shared().cacheSizeBytes(), volume->sizeInBytes());

    // Leaving the volume cache takes the shared images with it, so the memory really goes.
    VolumeCache::shared().removeVolume(volume->volumeId());
    EXPECT_EQ(ImageCache::shared().imageCount(), 0);
}

TEST_F(StreamingVolumeTest, the_cache_hands_back_the_volume_of_the_same_images_and_replaces_one_of_others) {
    const QStringList ids = series("1.2.3.41", spaced(5, 0, 1));
    auto first = VolumeCache::shared().createAndCacheVolume(QStringLiteral("streamingImageVolume:b"), ids);
    auto second = VolumeCache::shared().createAndCacheVolume(QStringLiteral("streamingImageVolume:b"), ids);
    const auto a = blockOn(std::move(first)), b = blockOn(std::move(second));
    EXPECT_EQ(a, b); // the second waited for the first's creation
    EXPECT_EQ(create(QStringLiteral("streamingImageVolume:b"), ids), a);
    const auto fewer = create(QStringLiteral("streamingImageVolume:b"), ids.mid(0, 4));
    EXPECT_NE(fewer, a);
    EXPECT_EQ(fewer->volume()->slices(), 4);
    EXPECT_EQ(VolumeCache::shared().getVolume(QStringLiteral("streamingImageVolume:b")), fewer);

    // Past the byte limit the least recently used volume goes.
    VolumeCache::shared().setMaximumSizeBytes(fewer->sizeInBytes() + 5 * 32 - 1);
    const auto other = create(QStringLiteral("streamingImageVolume:c"), series("1.2.3.42", spaced(5, 0, 1)));
    EXPECT_FALSE(VolumeCache::shared().getVolume(QStringLiteral("streamingImageVolume:b")));
    EXPECT_EQ(VolumeCache::shared().getVolume(QStringLiteral("streamingImageVolume:c")), other);
}

TEST_F(StreamingVolumeTest, images_that_make_no_volume_are_refused_with_the_reason_and_nothing_is_cached) {
    QList<double> gap = spaced(6, 0, 2);
    gap.removeAt(3);
    const std::pair<QStringList, const char *> cases[] = {
        {series("1.2.3.43", gap), "A slice is missing between"},
        {series("1.2.3.44", {0, 2, 2, 4}), "duplicate"},
        {series("1.2.3.45", {5}), "at least 2 images"},
    };
    for (const auto &[ids, reason] : cases) {
        SCOPED_TRACE(reason);
        try {
            create(QStringLiteral("streamingImageVolume:d"), ids);
            ADD_FAILURE() << "made a volume";
        } catch (const std::exception &e) {
            EXPECT_NE(std::string(e.what()).find(reason), std::string::npos) << e.what();
        }
        EXPECT_FALSE(VolumeCache::shared().getVolume(QStringLiteral("streamingImageVolume:d")));
    }
}

TEST_F(StreamingVolumeTest, a_frame_that_fails_leaves_its_slice_empty_and_the_load_failed_naming_it) {
    const QStringList ids = series("1.2.3.46", spaced(6, 0, 1));
    const auto volume = create(QStringLiteral("streamingImageVolume:e"), ids);
    // The file of one slice goes bad after its metadata was read.
    const QString broken = ids[2].mid(8);
    const QByteArray good = files[broken];
    files[broken] = good.left(good.size() - 20);
    volume->load();
    EXPECT_FALSE(blockOn(volume->whenLoaded()));
    EXPECT_EQ(volume->loadState(), StreamingImageVolume::LoadState::Failed);
    EXPECT_EQ(volume->loadedSlices(), 5);
    EXPECT_TRUE(volume->failure().contains(broken)) << volume->failure().toStdString();
    EXPECT_FALSE(volume->volume()->isSliceLoaded(volume->sliceOfImageId(ids[2])));
    // Mended, a new load fills the missing slice.
    files[broken] = good;
    volume->load();
    EXPECT_TRUE(blockOn(volume->whenLoaded()));
    EXPECT_EQ(volume->loadedSlices(), 6);
}

TEST_F(StreamingVolumeTest, metadata_is_read_a_few_files_at_a_time_and_every_image_ends_up_in_the_volume) {
    const QStringList ids = series("1.2.3.47", spaced(30, 0, 1));
    // Answers held until the gate opens: the requests sent meanwhile are the reads in flight.
    AnswerGate gate;
    int sent = 0;
    RequestHooks::clear();
    RequestHooks::install([&](const Request &request) -> std::optional<QCoro::Task<Response>> {
        ++sent;
        return heldAnswer(&gate, files.value(request.url));
    });
    QCoro::Task<std::shared_ptr<StreamingImageVolume>> creating =
        VolumeCache::shared().createAndCacheVolume(QStringLiteral("streamingImageVolume:f"), ids);
    settle(50);
    EXPECT_GE(sent, 1);
    EXPECT_LE(sent, 8);
    gate.open();
    const auto volume = blockOn(std::move(creating));
    EXPECT_EQ(sent, 30);
    ASSERT_EQ(volume->volume()->slices(), 30);
    volume->load();
    EXPECT_TRUE(blockOn(volume->whenLoaded()));
    EXPECT_EQ(volume->volume()->value(2, 1, 29), 100 * 29 + 6);
}

TEST_F(StreamingVolumeTest, a_series_of_unequal_gaps_makes_a_bounded_volume_and_one_past_the_cache_limit_is_refused) {
    // Six 1 x 1 images, one gap of 0.0101 mm and two of 5 km: steps of the smallest gap would be
    // 990 million slices.
    const QStringList far = pointSeries("1.2.3.60", {0, 0.0101, 0.5101, 1.5101, 5e6, 1e7});
    const auto volume = create(QStringLiteral("streamingImageVolume:g"), far);
    EXPECT_EQ(volume->volume()->slices(), 21);
    EXPECT_EQ(volume->sizeInBytes(), 21 * 2);
    volume->load();
    EXPECT_TRUE(blockOn(volume->whenLoaded()));
    EXPECT_EQ(volume->volume()->value(0, 0, 0), 0);
    EXPECT_EQ(volume->volume()->value(0, 0, 20), 5);

    // A volume past the cache's limit (lowered here: a real one holds 3 GB) is refused before
    // anything is allocated, with the series and the sizes, and nothing is cached.
    VolumeCache::shared().setMaximumSizeBytes(1024);
    const QStringList tall = series("1.2.3.61", spaced(40, 0, 1));
    EXPECT_FALSE(StreamingImageVolume::knownVoxelBytes(tall)); // nothing read yet
    try {
        create(QStringLiteral("streamingImageVolume:h"), tall);
        ADD_FAILURE() << "made a volume";
    } catch (const VolumeTooLargeError &e) {
        EXPECT_STREQ(e.what(), "The volume of series 1.2.3.61 needs 1.3 KB, more than the 1 KB the volume cache may hold.");
        EXPECT_EQ(e.bytes, 40 * 4 * 4 * 2);
        EXPECT_EQ(e.maximumBytes, 1024);
    }
    EXPECT_FALSE(VolumeCache::shared().getVolume(QStringLiteral("streamingImageVolume:h")));
    // Once the metadata is known the size is told without making the volume, resampled or not.
    EXPECT_EQ(StreamingImageVolume::knownVoxelBytes(tall), 40 * 4 * 4 * 2);
    EXPECT_EQ(StreamingImageVolume::knownVoxelBytes(far), 21 * 2);
}

} // namespace
