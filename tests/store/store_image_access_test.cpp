/*
 * Checks that a stored DICOM instance can be named by an image id, requested by the address inside
 * that id and decoded to its own pixels. storeImageId escapes the UIDs and adds scheme and frame;
 * storeRequestAddress takes those two off again, and parseStoreImageId reads either form. Other
 * tests put fixture files into the shared DicomStore, then fetch the address through RequestHooks
 * or load the id with WadoUriLoader. No test here empties the store, so those that add files use
 * instance UIDs of their own.
 */
#include "app/Async.h"
#include "store/DicomStore.h"
#include "store/StoreImageAccess.h"
#include "support/DicomFixture.h"
#include "toolkit/dicom/DicomFile.h"
#include "toolkit/loading/WadoUriLoader.h"

#include <gtest/gtest.h>

using namespace tavorin;
using namespace tavorin::test;
using namespace tavorin::toolkit;

namespace {

class StoreImageAccessTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { blockOn(DicomStore::shared().init()); }
    // Clears the hooks a test installed, then puts storeRequestHook back, because the next test's
    // fetch has to reach the store. The order matters: clearing last would remove the store hook
    // as well.
    void TearDown() override {
        RequestHooks::clear();
        RequestHooks::install(storeRequestHook);
    }
    // Sends a bare GET through the hooks and waits for the answer. A failure inside the task comes
    // out here as an exception, which fails_instead_of_hanging relies on.
    static Response fetch(const QString &url) { return blockOn(RequestHooks::send(Request{"GET", url, {}, {}})); }
};

TEST_F(StoreImageAccessTest, image_id_and_request_address_name_the_same_instance) {
    const QString id = storeImageId("1.2.3", "1.2.3.4", "1.2.3.4.5", 2);
    EXPECT_EQ(id, "wadouri:indexedDB://1.2.3/1.2.3.4/1.2.3.4.5?frame=2");
    const QString address = storeRequestAddress(id);
    EXPECT_EQ(address, "indexedDB://1.2.3/1.2.3.4/1.2.3.4.5");
    for (const QString &text : {id, address}) {
        const StoreImageIdParts parts = parseStoreImageId(text);
        EXPECT_EQ(parts.StudyInstanceUID, "1.2.3");
        EXPECT_EQ(parts.SeriesInstanceUID, "1.2.3.4");
        EXPECT_EQ(parts.SopInstanceUID, "1.2.3.4.5");
    }
}

TEST_F(StoreImageAccessTest, every_uid_comes_back_from_its_image_id_and_names_no_other) {
    // 27 characters and 60 sevens make 87, beyond the 64 that DICOM allows a UID, so this checks
    // that nothing is cut off.
    const QString longUid = QStringLiteral("1.2.826.0.1.3680043.2.1125.") + QString(60, QLatin1Char('7'));
    // Slash, question mark, hash, space and control characters are percent-escaped, and so is the
    // percent sign itself. That keeps 9.1/9.2 (9.1%2F9.2 in the id) apart from a UID that really
    // reads 9.1%2F9.2 (9.1%252F9.2). Characters outside ASCII are escaped as their UTF-8 bytes.
    const struct {
        QString uid;
        const char *inId; // as the UID stands in the id
    } cases[] = {
        {"1.2.840.10008.5.1.4.1.1.2", "1.2.840.10008.5.1.4.1.1.2"},
        {"9.1/9.2", "9.1%2F9.2"},
        {"9.1?frame=7", "9.1%3Fframe%3D7"},
        {"9.1#2", "9.1%232"},
        {"9.1%2F9.2", "9.1%252F9.2"},
        {"100%", "100%25"},
        {"1.2 MR_b-1", "1.2%20MR_b-1"},
        {QStringLiteral("1.2.3") + QChar(0) + QChar(0), "1.2.3%00%00"},
        {QStringLiteral("1.2\t3\x7F"), "1.2%093%7F"},
        {QStringLiteral("1.2.\u00E9"), "1.2.%C3%A9"},
        {longUid, nullptr},
        {"", ""},
    };
    for (const auto &c : cases) {
        const QString id = storeImageId("1.2.3", c.uid, c.uid, 4);
        if (c.inId) {
            // One arg call fills both %1 places. The inserted text may hold sequences such as %2F,
            // which a second, chained arg would take for a place marker.
            EXPECT_EQ(id, QStringLiteral("wadouri:indexedDB://1.2.3/%1/%1?frame=4").arg(QLatin1String(c.inId)));
        }
        for (const QString &text : {id, storeRequestAddress(id)}) {
            const StoreImageIdParts parts = parseStoreImageId(text);
            EXPECT_EQ(parts.StudyInstanceUID, "1.2.3");
            EXPECT_EQ(parts.SeriesInstanceUID, c.uid) << text.toStdString();
            EXPECT_EQ(parts.SopInstanceUID, c.uid) << text.toStdString();
        }
        EXPECT_EQ(WadoUriLoader::frame(id), 4) << id.toStdString();
    }
    EXPECT_EQ(storeImageId("1.2.3", "1.2.3.4", longUid, 0), "wadouri:indexedDB://1.2.3/1.2.3.4/" + longUid + "?frame=0");
    // Two instances whose UIDs the old ids ran together now have ids of their own.
    EXPECT_NE(storeRequestAddress(storeImageId("1", "8.1", "9.1/9.2", 0)),
              storeRequestAddress(storeImageId("1", "8.1/9.1", "9.2", 0)));
}

TEST_F(StoreImageAccessTest, ids_saved_before_uids_were_escaped_are_read_in_todays_form) {
    // Each pair is a saved id and its present form. The first slash ends the study and the second
    // the series; what follows, up to the last ?frame=, is the instance UID. So 8.1/9.1/9.2 gives
    // series 8.1 and instance 9.1/9.2, and 9.1?x?frame=3 gives instance 9.1?x with frame 3.
    const std::pair<QString, QString> cases[] = {
        // conforming: unchanged
        {"wadouri:indexedDB://1.2.3/1.2.3.4/1.2.3.4.5?frame=2", "wadouri:indexedDB://1.2.3/1.2.3.4/1.2.3.4.5?frame=2"},
        // the UIDs as they were: a "%2F" of the old id is text of the UID, not an escaped "/"
        {"wadouri:indexedDB://1.2.3/8.1/9.1%2F9.2?frame=0", "wadouri:indexedDB://1.2.3/8.1/9.1%252F9.2?frame=0"},
        {"wadouri:indexedDB://1.2.3/1.2.3.4/1.2 A?frame=1", "wadouri:indexedDB://1.2.3/1.2.3.4/1.2%20A?frame=1"},
        {QStringLiteral("wadouri:indexedDB://1.2.3/1.2.3.4/1.2.3") + QChar(0) + "?frame=0",
         "wadouri:indexedDB://1.2.3/1.2.3.4/1.2.3%00?frame=0"},
        {"wadouri:indexedDB://1.2.3/8.1/9.1/9.2?frame=0", "wadouri:indexedDB://1.2.3/8.1/9.1%2F9.2?frame=0"},
        {"wadouri:indexedDB://1.2.3/8.1/9.1?x?frame=3", "wadouri:indexedDB://1.2.3/8.1/9.1%3Fx?frame=3"},
        {"wadouri:indexedDB://1.2.3/8.1/50%?frame=0", "wadouri:indexedDB://1.2.3/8.1/50%25?frame=0"},
        {"wadouri:indexedDB://1.2.3/8.1 x/9#1?frame=0", "wadouri:indexedDB://1.2.3/8.1%20x/9%231?frame=0"},
        // not store ids, or naming no instance: unchanged
        {"wadouri:mem://a b?frame=0", "wadouri:mem://a b?frame=0"},
        {"wadouri:indexedDB://1 2?frame=0", "wadouri:indexedDB://1 2?frame=0"},
        {"", ""},
    };
    for (const auto &[saved, today] : cases)
        EXPECT_EQ(storeImageIdFromOldForm(saved), today) << saved.toStdString();
}

TEST_F(StoreImageAccessTest, an_instance_uid_holding_a_slash_loads_its_own_pixels) {
    WadoUriLoader::install();
    // Another patient's instance "9.1", and this patient's "9.1/9.2" in series 8.1.
    DicomFixture other;
    // Read without escaping, 8/8.1/9.1/9.2 could be taken to name an instance 9.1, which is the
    // UID of this other file.
    other.set(0x0010, 0x0020, "OTHER").set(0x0020, 0x000D, "7").set(0x0020, 0x000E, "7.1").set(0x0008, 0x0018, "9.1");
    // Sixteen equal values fill the 4 x 4 image, so the minimum and maximum show which file was
    // decoded: 100 here, 555 for the right one.
    other.pixelValues(QList<quint16>(16, 100));
    DicomFixture own;
    own.set(0x0010, 0x0020, "OWN").set(0x0020, 0x000D, "8").set(0x0020, 0x000E, "8.1").set(0x0008, 0x0018, "9.1/9.2");
    own.pixelValues(QList<quint16>(16, 555));
    blockOn(DicomStore::shared().addDicomBinary(other.bytes()));
    blockOn(DicomStore::shared().addDicomBinary(own.bytes()));

    const QString id = storeImageId("8", "8.1", "9.1/9.2", 0);
    EXPECT_TRUE(fetch(storeRequestAddress(id)).body == own.bytes()) << "answered with another file";
    const ImagePtr image = blockOn(WadoUriLoader::load(id));
    ASSERT_TRUE(image);
    EXPECT_EQ(image->minPixelValue, 555);
    EXPECT_EQ(image->maxPixelValue, 555);
}

TEST_F(StoreImageAccessTest, answers_with_the_whole_stored_file_for_every_frame) {
    DicomFixture three;
    three.set(0x0008, 0x0018, "2.1").frames("3", 3);
    const QByteArray file = three.bytes();
    blockOn(DicomStore::shared().addDicomBinary(file));
    // The address carries no frame, so the three requests are the same; picking the frame out of
    // the whole file is left to the loader.
    for (int frame : {0, 1, 2}) {
        const Response r = fetch(storeRequestAddress(storeImageId("1.2.3", "1.2.3.4", "2.1", frame)));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, file);
        EXPECT_TRUE(r.headers.isEmpty());
        EXPECT_TRUE(r.statusText.isEmpty());
    }
}

TEST_F(StoreImageAccessTest, fails_instead_of_hanging) {
    DicomFixture noPixels;
    noPixels.set(0x0008, 0x0018, "2.2").withoutPixelData();
    blockOn(DicomStore::shared().addDicomBinary(noPixels.bytes()));
    DicomFixture emptyPixels;
    emptyPixels.set(0x0008, 0x0018, "2.3").set(0x0028, 0x0010, "0");
    blockOn(DicomStore::shared().addDicomBinary(emptyPixels.bytes()));

    const std::pair<const char *, const char *> cases[] = {
        {"indexedDB://1.2.3/1.2.3.4/9.9.9", "no stored file"},
        {"indexedDB://1.2.3/1.2.3.4/2.2", "no pixel data"},
        {"indexedDB://1.2.3/1.2.3.4/2.3", "frame exceeds size of pixelData"},
    };
    for (const auto &[url, reason] : cases) {
        try {
            fetch(url);
            ADD_FAILURE() << url << " answered";
        } catch (const std::exception &e) {
            EXPECT_TRUE(QString::fromUtf8(e.what()).contains(reason)) << e.what();
        }
    }
}

TEST_F(StoreImageAccessTest, loading_a_stored_frame_parses_its_file_once) {
    WadoUriLoader::install();
    DicomFixture two;
    two.set(0x0008, 0x0018, "2.4").frames("2", 2);
    blockOn(DicomStore::shared().addDicomBinary(two.bytes()));
    // Read after the file is stored, so that parses made while storing it do not count. The hook's
    // look at the pixel data and the loader's decoding then have to share one parse.
    const std::uint64_t before = DicomFile::parses();
    const ImagePtr image = blockOn(WadoUriLoader::load(storeImageId("1.2.3", "1.2.3.4", "2.4", 1)));
    ASSERT_TRUE(image);
    EXPECT_EQ(image->rows, 4);
    EXPECT_EQ(DicomFile::parses(), before + 1);
}

TEST_F(StoreImageAccessTest, other_addresses_pass_on_untouched) {
    std::optional<Request> seen;
    RequestHooks::setTransport([&seen](Request request) -> QCoro::Task<Response> {
        seen = request;
        co_return Response{204, "passed", {}, {}};
    });
    const Request request{"POST", "https://example.invalid/indexedDB://x", {{"A", "b"}}, "body"};
    const Response r = blockOn(RequestHooks::send(request));
    EXPECT_EQ(r.status, 204);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->url, request.url);
    EXPECT_EQ(seen->method, "POST");
    EXPECT_EQ(seen->body, "body");
    EXPECT_EQ(seen->headers, request.headers);
}

} // namespace
