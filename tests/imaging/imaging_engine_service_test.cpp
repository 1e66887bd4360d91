// ImagingEngineService over the real store: prefetching, the rendering engine, thumbnails.
#include "app/Async.h"
#include "imaging/ImagingEngineService.h"
#include "store/DicomStore.h"
#include "store/StoreImageAccess.h"
#include "support/DicomFixture.h"
#include "support/TestSupport.h"
#include "toolkit/Toolkit.h"
#include "toolkit/loading/Events.h"
#include "toolkit/loading/ImageCache.h"
#include "toolkit/loading/RequestPool.h"
#include "toolkit/rendering/RenderingEngine.h"

#include <QImage>
#include <QSignalSpy>

#include <gtest/gtest.h>

using namespace tavorin;
using namespace tavorin::test;
using namespace tavorin::toolkit;

namespace {

class ImagingEngineServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        blockOn(ImagingEngineService::shared().init());
        blockOn(DicomStore::shared().init());
        // Count what reaches the store, in front of its hook.
        RequestHooks::clear();
        // The hooks were just cleared, so this one has to answer for the store itself: it returns
        // a task for every request and leaves the real work to counted(). The request is counted
        // as in flight here, before that task is awaited.
        RequestHooks::install([this](const Request &request) -> std::optional<QCoro::Task<Response>> {
            ++requests[request.url];
            ++inFlight;
            maxInFlight = std::max(maxInFlight, inFlight);
            return counted(request);
        });
    }

    // Takes the request by value, because a coroutine may resume after the caller's reference has
    // gone. It relies on the store's hook accepting the request, since the answer is awaited
    // without looking whether there is one.
    QCoro::Task<Response> counted(Request request) {
        std::optional<QCoro::Task<Response>> answer = storeRequestHook(request);
        try {
            Response response = co_await *answer;
            --inFlight;
            co_return response;
        } catch (...) {
            // A failed load has to lower the count too, or later loads would seem to overlap more
            // than they do. Rethrowing lets the loader see the failure as it would without the
            // counting.
            --inFlight;
            throw;
        }
    }

    // Stores `count` single-frame instances of one series and gives their image ids.
    QStringList storeSeries(int count, int rows = 4, int columns = 4) {
        QStringList ids;
        for (int i = 0; i < count; ++i) {
            // The instances differ in their SOP instance UID, "1.2.3.4.5.0", "1.2.3.4.5.1" and so
            // on, while study and series stay at the fixture's defaults, which the image ids below
            // repeat.
            DicomFixture f;
            const QByteArray sop = "1.2.3.4.5." + QByteArray::number(i);
            f.set(0x0008, 0x0018, sop).set(0x0028, 0x0010, QByteArray::number(rows)).set(0x0028, 0x0011, QByteArray::number(columns));
            blockOn(DicomStore::shared().addDicomBinary(f.bytes()));
            ids << storeImageId("1.2.3", "1.2.3.4", sop, 0);
        }
        return ids;
    }

    // Keyed by request address, so a test looks up an image through storeRequestAddress() and not
    // by its image id.
    QHash<QString, int> requests;
    int inFlight = 0;
    int maxInFlight = 0;
};

TEST_F(ImagingEngineServiceTest, init_configures_the_toolkit) {
    EXPECT_EQ(ImageCache::shared().maximumSizeBytes(), 2147483648LL);
    EXPECT_TRUE(toolkit::isCoreInitialized());
    EXPECT_TRUE(toolkit::runtimeSettings().useCursors);
    const RequestPool &pool = RequestPool::shared();
    EXPECT_EQ(pool.maxSimultaneousRequests(RequestType::Interaction), 6);
    EXPECT_EQ(pool.maxSimultaneousRequests(RequestType::Thumbnail), 6);
    // This limit is what the next test measures from outside, as the highest number of requests in
    // flight.
    EXPECT_EQ(pool.maxSimultaneousRequests(RequestType::Prefetch), 5);
    EXPECT_EQ(pool.maxSimultaneousRequests(RequestType::Compute), 15);
}

TEST_F(ImagingEngineServiceTest, the_same_list_twice_loads_each_image_once_with_at_most_five_at_a_time) {
    const QStringList ids = storeSeries(12);
    QSignalSpy added(&Events::shared(), &Events::imageCacheImageAdded);
    ImagingEngineService::shared().cacheImages(ids);
    ImagingEngineService::shared().cacheImages(ids);
    // Both numbers must be zero: the queue can be empty while the last images are still loading.
    ASSERT_TRUE(waitUntil([&] { return RequestPool::shared().running(RequestType::Prefetch) == 0 &&
                                       RequestPool::shared().queued(RequestType::Prefetch) == 0; }, 20000));
    EXPECT_EQ(added.count(), 12);
    for (const QString &id : ids) {
        EXPECT_TRUE(ImageCache::shared().contains(id));
        EXPECT_EQ(requests[storeRequestAddress(id)], 1) << id.toStdString();
    }
    EXPECT_LE(maxInFlight, 5);
    // The lower bound shows that loads do overlap; loading one image after another would also
    // satisfy the limit of five.
    EXPECT_GE(maxInFlight, 2);
}

TEST_F(ImagingEngineServiceTest, a_failed_prefetch_is_an_unhandled_failure_and_the_rest_load) {
    RecordingSink sink;
    QStringList ids = storeSeries(3);
    // Inserted at index 1, so the three stored images are now at 0, 2 and 3.
    ids.insert(1, storeImageId("1.2.3", "1.2.3.4", "9.9.9", 0)); // not stored
    ImagingEngineService::shared().cacheImages(ids);
    const auto cached = [&](int i) { return ImageCache::shared().contains(ids[i]); };
    // Waits for the report as well as the images, since the failure may come before or after the
    // last successful load.
    ASSERT_TRUE(waitUntil([&] { return cached(0) && cached(2) && cached(3) && !sink.events.empty(); }, 20000));
    EXPECT_FALSE(cached(1));
    EXPECT_EQ(sink.events.size(), 1u);
}

TEST_F(ImagingEngineServiceTest, gives_the_same_engine_until_it_is_destroyed) {
    ImagingEngineService &service = ImagingEngineService::shared();
    RenderingEngine *engine = service.getRenderingEngine();
    EXPECT_EQ(engine->id(), "TavorinRenderingEngine");
    EXPECT_EQ(service.getRenderingEngine(), engine);
    engine->destroy();
    // The old pointer is not touched after destroy(); the replacement is recognised by its own
    // state, as both engines carry the same id.
    RenderingEngine *next = service.getRenderingEngine();
    EXPECT_FALSE(next->hasBeenDestroyed());
    EXPECT_EQ(next->id(), "TavorinRenderingEngine");
    EXPECT_EQ(service.getRenderingEngine(), next);
}

// Decodes a PNG data URL. Bad data gives a null QImage, which the caller's check of the size
// catches.
QImage fromDataUrl(const QString &url) {
    const QString prefix = "data:image/png;base64,";
    EXPECT_TRUE(url.startsWith(prefix));
    return QImage::fromData(QByteArray::fromBase64(url.mid(prefix.size()).toLatin1()), "PNG");
}

TEST_F(ImagingEngineServiceTest, a_thumbnail_is_the_frame_fitted_into_300_by_150) {
    // Taller than wide: fitted by height, 75 pixels wide in the middle.
    const QStringList ids = storeSeries(1, 8, 4);
    QObject view;
    ImageString *value = ImagingEngineService::shared().useImageString(ids.first(), &view);
    EXPECT_TRUE(value->value().isEmpty());
    ASSERT_TRUE(waitUntil([&] { return !value->value().isEmpty(); }));
    const QImage picture = fromDataUrl(value->value());
    // An assertion, because the pixel reads below need a picture of at least this size.
    ASSERT_EQ(picture.size(), QSize(300, 150));
    EXPECT_EQ(QColor(picture.pixel(10, 75)), QColor(Qt::black));
    EXPECT_EQ(QColor(picture.pixel(290, 75)), QColor(Qt::black));
    // The bottom-right pixel holds the largest value: white under the default (full-range) window.
    EXPECT_GT(qGray(picture.pixel(186, 148)), 200);
    EXPECT_LT(qGray(picture.pixel(114, 1)), 30);
    // It also counts as cached.
    EXPECT_TRUE(ImageCache::shared().contains(ids.first()));
}

TEST_F(ImagingEngineServiceTest, a_thumbnail_stays_empty_when_the_image_cannot_load) {
    LogCapture log;
    QObject view;
    ImageString *value = ImagingEngineService::shared().useImageString(storeImageId("1.2.3", "1.2.3.4", "9.9.9", 0), &view);
    // The value is empty before loading as well as after a failure, so the log line is what shows
    // that the attempt has ended.
    ASSERT_TRUE(waitUntil([&] { return log.contains("no thumbnail for"); }));
    EXPECT_TRUE(value->value().isEmpty());
}

} // namespace
