/*
 * Stored DICOM files are fetched here through the same request hooks that serve other addresses. A
 * test puts bytes into the shared DicomStore, builds an image id, turns it into a request address
 * and sends that, expecting the file's own bytes or an exception with a reason. The store has to
 * be initialised first, and the store hook has to be installed whenever a request is sent.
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
    // Tests here install a loader or a transport of their own. Clearing comes first, since the
    // other order would remove the store hook that the next test relies on.
    void TearDown() override {
        RequestHooks::clear();
        RequestHooks::install(storeRequestHook);
    }
    // Blocks until the answer is there. A failed request comes out as an exception, which the
    // failure test catches.
    static Response fetch(const QString &url) { return blockOn(RequestHooks::send(Request{"GET", url, {}, {}})); }
};

TEST_F(StoreImageAccessTest, image_id_and_request_address_name_the_same_instance) {
    // The frame number appears in the image id but not in the request address, so all frames of an
    // instance share one address.
    const QString id = storeImageId("1.2.3", "1.2.3.4", "1.2.3.4.5", 2);
    EXPECT_EQ(id, "wadouri:indexedDB://1.2.3/1.2.3.4/1.2.3.4.5?frame=2");
    const QString address = storeRequestAddress(id);
    EXPECT_EQ(address, "indexedDB://1.2.3/1.2.3.4/1.2.3.4.5");
    // The parser takes both forms, with or without the "wadouri:" prefix and the frame query.
    for (const QString &text : {id, address}) {
        const StoreImageIdParts parts = parseStoreImageId(text);
        EXPECT_EQ(parts.StudyInstanceUID, "1.2.3");
        EXPECT_EQ(parts.SeriesInstanceUID, "1.2.3.4");
        EXPECT_EQ(parts.SopInstanceUID, "1.2.3.4.5");
    }
}

TEST_F(StoreImageAccessTest, answers_with_the_whole_stored_file_for_every_frame) {
    DicomFixture three;
    // Three frames of 4 x 4 pixels at 16 bits make 96 bytes of pixel data, matching the
    // NumberOfFrames text.
    three.set(0x0008, 0x0018, "2.1").frames("3", 3);
    const QByteArray file = three.bytes();
    blockOn(DicomStore::shared().addDicomBinary(file));
    for (int frame : {0, 1, 2}) {
        const Response r = fetch(storeRequestAddress(storeImageId("1.2.3", "1.2.3.4", "2.1", frame)));
        EXPECT_EQ(r.status, 200);
        // The body is the stored file byte for byte, not a slice for the frame asked for.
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
    // Zero rows make the fixture write pixel data of length 0, so the element is there but holds
    // no frame. That is a different failure from having no element.
    emptyPixels.set(0x0008, 0x0018, "2.3").set(0x0028, 0x0010, "0");
    blockOn(DicomStore::shared().addDicomBinary(emptyPixels.bytes()));

    const std::pair<const char *, const char *> cases[] = {
        {"indexedDB://1.2.3/1.2.3.4/9.9.9", "no stored file"},
        {"indexedDB://1.2.3/1.2.3.4/2.2", "no pixel data"},
        {"indexedDB://1.2.3/1.2.3.4/2.3", "frame exceeds size of pixelData"},
    };
    // Coming back from fetch at all counts as a failure, since each of these addresses has to
    // throw with its own reason.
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
    // Read after the file is stored, so any parsing done while storing stays out of the count.
    const std::uint64_t before = DicomFile::parses();
    // Frame 1 is the second of the two, as frames in image ids count from 0.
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
