#include "app/Async.h"
#include "displaysets/DisplaySetService.h"
#include "store/DemoImport.h"
#include "store/DicomStore.h"
#include "support/DicomFixture.h"
#include "support/TestSupport.h"
#include "ui/DialogService.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace tavorin;
using namespace tavorin::test;

namespace {

// An S3-compatible server (s3rver from npm) on loopback, holding `objects` under
// "output_files/" in bucket "demo". GETs of the names in `failing` answer HTTP 500.
class S3Server {
public:
    explicit S3Server(const QString &sourceDir, const QStringList &failing = {}) {
        // s3rver makes its continuation tokens with DES, which OpenSSL 3 keeps in its legacy provider.
        QStringList args{QStringLiteral("--openssl-legacy-provider"), QStringLiteral(TAVORIN_S3_FIXTURE), data.path(),
                         QStringLiteral("demo"), sourceDir};
        for (const QString &name : failing)
            args << QStringLiteral("--fail") << name;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("NODE_PATH"), QStringLiteral(TAVORIN_S3RVER_MODULES));
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(QStringLiteral("node"), args);
        while (process.waitForReadyRead(60000) || process.state() == QProcess::Running) {
            if (process.canReadLine()) {
                const QByteArray line = process.readLine().trimmed();
                if (line.startsWith("port "))
                    port = line.mid(5).toInt();
                break;
            }
        }
    }
    ~S3Server() { stop(); }
    void stop() {
        process.closeWriteChannel();
        if (!process.waitForFinished(5000))
            process.kill();
        process.waitForFinished();
    }
    QString endpoint() const { return QStringLiteral("http://127.0.0.1:%1").arg(port); }

    QTemporaryDir data;
    QProcess process;
    int port = 0;
};

class DemoImportTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(QFile::exists(QStringLiteral(TAVORIN_S3RVER_MODULES "/@20minutes/s3rver/package.json")))
            << "the S3 test server is missing: run scripts/setup-tests.sh";
        blockOn(DicomStore::shared().init());
    }

    // Objects named "<sop>.dcm", each a small CT image with that SOP Instance UID.
    void writeObjects(const QStringList &sops) {
        for (const QString &sop : sops) {
            DicomFixture f;
            f.set(0x0008, 0x0018, sop.toLatin1());
            f.write(objects.path(), sop + QStringLiteral(".dcm"));
        }
    }
    void useBucket(const S3Server &server, const char *secret = "S3RVER") {
        ASSERT_GT(server.port, 0) << "the S3 test server did not start";
        qputenv("TAVORIN_DEMO_BUCKET", "demo");
        qputenv("TAVORIN_DEMO_ENDPOINT", server.endpoint().toLatin1());
        if (secret) {
            qputenv("TAVORIN_DEMO_ACCESS_KEY_ID", "S3RVER");
            qputenv("TAVORIN_DEMO_ACCESS_KEY_SECRET", secret);
        }
    }
    static int storedCount() { return int(blockOn(DicomStore::shared().getAllIndexedDBDicomTags()).size()); }

    QTemporaryDir objects;
    QWidget host;
};

TEST(DemoObjectKeyTest, is_the_name_between_the_first_two_slashes_cut_at_its_first_dot) {
    const std::pair<const char *, const char *> cases[] = {
        {"output_files/1488410001.dcm", "1488410001"},
        {"output_files/1.2.840.5.dcm", "1"}, // dotted UIDs cannot be keys
        {"output_files/a/b.dcm", "a"},
        {"output_files/", ""},
    };
    for (const auto &[name, key] : cases)
        EXPECT_EQ(demoObjectKey(QString::fromLatin1(name)), QString::fromLatin1(key)) << name;
    EXPECT_THROW(demoObjectKey(QStringLiteral("1488410001.dcm")), ObjectStoreError);
}

TEST(SignatureV4Test, signs_the_documented_get_object_example) {
    QNetworkRequest request(QUrl(QStringLiteral("https://examplebucket.s3.amazonaws.com/test.txt")));
    request.setRawHeader("Range", "bytes=0-9");
    signV4(request, "GET", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
           QStringLiteral("us-east-1"), QStringLiteral("s3"), QStringLiteral("AKIAIOSFODNN7EXAMPLE"),
           QStringLiteral("wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"),
           QDateTime(QDate(2013, 5, 24), QTime(0, 0), Qt::UTC));
    EXPECT_EQ(request.rawHeader("Authorization"),
              "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,"
              "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date,"
              "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

TEST(DemoSettingsTest, remote_buckets_need_https_unless_on_this_machine) {
    const std::pair<const char *, bool> cases[] = {
        {"https://s3.example.com", true},
        {"http://127.0.0.1:9000", true},
        {"http://localhost:9000", true},
        {"http://s3.example.com", false},
        {"ftp://127.0.0.1", false},
        {"not a url", false},
    };
    for (const auto &[endpoint, accepted] : cases) {
        S3Settings settings{QUrl(QString::fromLatin1(endpoint)), QStringLiteral("us-east-1"), QStringLiteral("demo")};
        if (accepted)
            EXPECT_NO_THROW(S3Bucket{settings}) << endpoint;
        else
            EXPECT_THROW(S3Bucket{settings}, ObjectStoreError) << endpoint;
    }
}

TEST_F(DemoImportTest, imports_the_shipped_bucket_when_none_is_configured) {
    const auto client = DemoStorageClient::fromSettings();
    EXPECT_TRUE(client->store().identity().contains("share/tavorin/demo-bucket"));
    const DemoImportResult result = blockOn(importDemoObjects(*client, [](int) {}));
    EXPECT_EQ(result.downloaded, result.listed);
    EXPECT_GT(result.listed, 100);

    const auto tags = blockOn(DicomStore::shared().getAllIndexedDBDicomTags());
    ASSERT_EQ(int(tags.size()), result.listed);
    QSet<QString> modalities;
    for (const DicomTagRecord &row : tags) {
        EXPECT_EQ(row.StudyInstanceUID, "14884");
        EXPECT_EQ(row.StudyDescription, "WHOLE BODY");
        modalities << row.Modality.value_or(QString());
    }
    EXPECT_EQ(modalities, (QSet<QString>{"CT", "PT"}));

    // The import's lookups (is it stored already?) hold no read open that would stop another writer.
    DicomStore::shared().flush();
    EXPECT_TRUE(nothingHoldsTheDatabase(DicomStore::shared().path()));
}

TEST_F(DemoImportTest, lists_downloads_and_then_skips_what_is_stored) {
    writeObjects({"1001", "1002", "1003", "1004", "1005"});
    S3Server server(objects.path());
    useBucket(server);
    auto &dialogs = DialogService::shared();
    dialogs.setOverlayHost(&host);
    QList<std::optional<int>> progress;
    bool overlayWhileImporting = true;
    QObject::connect(&dialogs, &DialogService::importLoadingProgressChanged, &host, [&](std::optional<int> p) {
        progress << p;
        if (p)
            overlayWhileImporting = overlayWhileImporting && dialogs.importOverlayShown();
    });
    QSignalSpy refreshes(&DisplaySetService::shared(), &DisplaySetService::dataReplaced);
    LogCapture log;

    blockOn(dialogs.addDemoFiles());
    EXPECT_EQ(progress, (QList<std::optional<int>>{0, 20, 40, 60, 80, 100, std::nullopt}));
    EXPECT_TRUE(overlayWhileImporting);
    EXPECT_FALSE(dialogs.importOverlayShown());
    EXPECT_EQ(storedCount(), 5);
    ASSERT_TRUE(waitUntil([&] { return refreshes.size() == 1; }));

    // Everything is stored now: nothing is downloaded, each skip is logged, the value stays 0.
    progress.clear();
    blockOn(dialogs.addDemoFiles());
    EXPECT_EQ(progress, (QList<std::optional<int>>{0, std::nullopt}));
    EXPECT_EQ(log.lines().filter(QStringLiteral("数据已经存在=>")).size(), 5);
    EXPECT_TRUE(log.contains(QStringLiteral("数据已经存在=>1003")));
    EXPECT_TRUE(waitUntil([&] { return refreshes.size() == 2; }));

    // The downloads are cached: with the server gone, they still read.
    server.stop();
    const auto client = DemoStorageClient::fromSettings();
    EXPECT_EQ(blockOn(client->fetchDemoObject(QStringLiteral("output_files/1002.dcm"))).size(),
              QFileInfo(objects.filePath(QStringLiteral("1002.dcm"))).size());
    EXPECT_THROW(blockOn(client->listDemoObjects()), ObjectStoreError);
}

TEST_F(DemoImportTest, a_failed_third_download_of_five_keeps_the_first_two) {
    writeObjects({"2001", "2002", "2003", "2004", "2005"});
    S3Server server(objects.path(), {QStringLiteral("output_files/2003.dcm")});
    useBucket(server);
    auto &dialogs = DialogService::shared();
    dialogs.setOverlayHost(&host);
    RecordingSink sink;
    LogCapture log;
    QSignalSpy refreshes(&DisplaySetService::shared(), &DisplaySetService::dataReplaced);

    blockOn(dialogs.addDemoFiles());
    EXPECT_FALSE(dialogs.importOverlayShown());
    EXPECT_FALSE(dialogs.importLoadingProgress());
    const auto tags = blockOn(DicomStore::shared().getAllIndexedDBDicomTags());
    QStringList sops;
    for (const DicomTagRecord &row : tags)
        sops << row.SOPInstanceUID.value_or(QString());
    sops.sort();
    EXPECT_EQ(sops, (QStringList{"2001", "2002"}));
    EXPECT_TRUE(log.contains(QStringLiteral("output_files/2003.dcm")));
    EXPECT_TRUE(log.contains(QStringLiteral("HTTP 500")));
    EXPECT_TRUE(sink.toasts.isEmpty());
    QCoreApplication::processEvents();
    EXPECT_EQ(refreshes.size(), 0);
}

TEST_F(DemoImportTest, one_listing_brings_at_most_seven_hundred_objects) {
    QStringList sops;
    for (int i = 0; i < 705; ++i)
        sops << QString::number(3000 + i);
    writeObjects(sops);
    S3Server server(objects.path());
    useBucket(server, nullptr); // anonymous, as for a public bucket
    const auto client = DemoStorageClient::fromSettings();
    const DemoImportResult result = blockOn(importDemoObjects(*client, [](int) {}));
    EXPECT_EQ(result.listed, 700);
    EXPECT_EQ(result.downloaded, 700);
    EXPECT_EQ(storedCount(), 700);
}

TEST_F(DemoImportTest, a_wrong_secret_is_refused_with_the_servers_reason) {
    writeObjects({"4001"});
    S3Server server(objects.path());
    useBucket(server, "not-the-secret");
    const auto client = DemoStorageClient::fromSettings();
    try {
        blockOn(importDemoObjects(*client, [](int) {}));
        ADD_FAILURE() << "the import went through";
    } catch (const ObjectStoreError &e) {
        EXPECT_TRUE(e.message().contains("HTTP 403 SignatureDoesNotMatch")) << e.message().toStdString();
        EXPECT_TRUE(e.message().contains("listing s3 bucket \"demo\"")) << e.message().toStdString();
    }
    EXPECT_EQ(storedCount(), 0);
}

TEST(ObjectCacheTest, entries_expire_after_their_age_and_are_purged) {
    QTemporaryDir dir;
    ObjectCache cache(dir.path(), std::chrono::hours(24 * 30));
    cache.put("bucket a", "output_files/1.dcm", "one");
    EXPECT_EQ(cache.find("bucket a", "output_files/1.dcm"), QByteArray("one"));
    EXPECT_FALSE(cache.find("bucket b", "output_files/1.dcm"));

    const QStringList files = QDir(dir.path()).entryList(QDir::Files);
    ASSERT_EQ(files.size(), 1);
    QFile entry(dir.filePath(files.first()));
    ASSERT_TRUE(entry.open(QIODevice::ReadWrite));
    entry.setFileTime(QDateTime::currentDateTime().addDays(-31), QFileDevice::FileModificationTime);
    entry.close();
    EXPECT_FALSE(cache.find("bucket a", "output_files/1.dcm"));
    cache.purgeExpired();
    EXPECT_TRUE(QDir(dir.path()).entryList(QDir::Files).isEmpty());
}

} // namespace
