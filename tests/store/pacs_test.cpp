#include "app/Async.h"
#include "app/Profile.h"
#include "store/FileImport.h"
#include "store/pacs/DimseClient.h"
#include "store/pacs/MultipartReader.h"
#include "store/pacs/PacsRetrieval.h"
#include "store/pacs/PacsQuery.h"
#include "store/pacs/PacsServer.h"
#include "support/DicomFixture.h"

#include <QDir>
#include <QFile>
#include <QHostInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkInterface>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

using namespace tavorin;

namespace {

struct Parts {
    QList<QByteArray> types;
    QList<QByteArray> bodies;
};

// Feeds `body` in pieces of `piece` bytes and collects the parts as the reader reports them.
Parts readInPieces(const QByteArray &boundary, const QByteArray &body, qsizetype piece) {
    MultipartReader reader(boundary);
    Parts parts;
    reader.onPartBegin = [&](const MultipartReader::Headers &headers) {
        QByteArray type;
        for (const auto &[name, value] : headers)
            if (name == "content-type")
                type = value;
        parts.types << type;
        parts.bodies << QByteArray();
    };
    reader.onPartData = [&](QByteArrayView bytes) { parts.bodies.last() += bytes.toByteArray(); };
    for (qsizetype at = 0; at < body.size(); at += piece)
        reader.feed(QByteArrayView(body.constData() + at, qMin(piece, body.size() - at)));
    reader.finish();
    return parts;
}

bool ownerOnly(const QString &path) {
    const QFile::Permissions others = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther |
                                      QFile::WriteOther | QFile::ExeOther;
    const QFile::Permissions p = QFile::permissions(path);
    return (p & QFile::ReadOwner) && !(p & others);
}

// A worker thread (DIMSE) takes a temporary file per received file; past maxWaiting it blocks
// until the store gives one back, and a cancel frees it at once with false.
TEST(PacsRetrieval, a_worker_waits_for_room_while_the_store_is_behind_and_a_cancel_frees_it) {
    PacsRetrieval retrieval;
    std::atomic<int> taken{0};
    std::atomic<bool> lastAnswer{true};
    QStringList paths;
    std::mutex pathsMutex;
    std::thread worker([&] {
        for (int i = 0; i < PacsRetrieval::maxWaiting + 2; ++i) {
            if (!retrieval.waitForRoom()) {
                lastAnswer = false;
                return;
            }
            const QString path = retrieval.tempPath();
            std::lock_guard lock(pathsMutex);
            paths << path;
            ++taken;
        }
    });
    ASSERT_TRUE(waitUntil([&] { return taken == PacsRetrieval::maxWaiting; }, 5000));
    waitUntil([] { return false; }, 100); // a worker past the limit would go on meanwhile
    EXPECT_EQ(taken, PacsRetrieval::maxWaiting) << "went past the limit";
    EXPECT_FALSE(retrieval.hasRoom());
    {
        std::lock_guard lock(pathsMutex);
        retrieval.dropTemp(paths.first()); // the store took one
    }
    ASSERT_TRUE(waitUntil([&] { return taken == PacsRetrieval::maxWaiting + 1; }, 5000));
    waitUntil([] { return false; }, 100); // a worker past the limit would go on meanwhile
    EXPECT_EQ(taken, PacsRetrieval::maxWaiting + 1);
    retrieval.cancel();
    worker.join();
    EXPECT_FALSE(lastAnswer);
}

} // namespace

// Part bodies hold CR LF and "--" sequences that look like the start of a delimiter; every
// split of the body, down to single bytes, must give back the same parts.
TEST(MultipartReader, gives_the_same_parts_however_the_body_is_split) {
    const QByteArray first("DICM\r\n--boundar\r\n\r\n-\0\1", 20);
    const QByteArray second = QByteArray(3000, '\x7f') + "\r\n--";
    const QByteArray body = "preamble\r\n--boundary\r\nContent-Type: application/dicom\r\n\r\n" + first +
                            "\r\n--boundary  \r\ncontent-type:application/dicom;transfer-syntax=1.2\r\nX: y\r\n\r\n" + second +
                            "\r\n--boundary\r\n\r\n\r\n--boundary--\r\nepilogue";
    for (qsizetype piece : {qsizetype(1), qsizetype(2), qsizetype(7), qsizetype(64), body.size()}) {
        const Parts parts = readInPieces("boundary", body, piece);
        ASSERT_EQ(parts.bodies.size(), 3) << piece;
        EXPECT_EQ(parts.bodies[0], first) << piece;
        EXPECT_EQ(parts.bodies[1], second) << piece;
        EXPECT_EQ(parts.bodies[2], QByteArray()) << piece;
        EXPECT_EQ(parts.types[1], "application/dicom;transfer-syntax=1.2");
        EXPECT_EQ(parts.types[2], QByteArray());
    }
}

TEST(MultipartReader, refuses_a_cut_body_and_an_endless_header_block) {
    const QByteArray cut = "--b\r\nContent-Type: application/dicom\r\n\r\nDICM and then nothing";
    EXPECT_THROW(readInPieces("b", cut, 5), PacsError);
    const QByteArray endless = "--b\r\nX: " + QByteArray(20000, 'a');
    EXPECT_THROW(readInPieces("b", endless, 1000), PacsError);
}

TEST(MultipartReader, reads_the_boundary_and_media_type_of_a_content_type) {
    EXPECT_EQ(MultipartReader::boundaryOf("multipart/related; type=\"application/dicom\"; boundary=\"a b;c\""), "a b;c");
    EXPECT_EQ(MultipartReader::boundaryOf("Multipart/Related;BOUNDARY=xyz"), "xyz");
    EXPECT_EQ(MultipartReader::boundaryOf("multipart/related"), QByteArray());
    EXPECT_EQ(MultipartReader::boundaryOf("multipart/related; boundary=" + QByteArray(71, 'x')), QByteArray());
    EXPECT_EQ(MultipartReader::mediaType(" Multipart/Related ; boundary=x"), "multipart/related");
}

// A DICOMweb peer on loopback that counts `instances` files in every study it is asked about and
// sends one part, not DICOM, when a study is retrieved.
class CountingPeer : public QObject {
public:
    explicit CountingPeer(qint64 instances) : m_instances(instances) {
        m_server.listen(QHostAddress::LocalHost);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection())
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { read(socket); });
        });
    }
    QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1/dicom-web").arg(m_server.serverPort())); }

private:
    void read(QTcpSocket *socket) {
        QByteArray &buffer = m_buffers[socket];
        buffer += socket->readAll();
        for (qsizetype end; (end = buffer.indexOf("\r\n\r\n")) >= 0;) {
            const QString head = QString::fromLatin1(buffer.left(end));
            buffer.remove(0, end + 4);
            const QRegularExpressionMatch search = QRegularExpression(QStringLiteral("^GET /dicom-web/studies\\?.*StudyInstanceUID=([0-9.]+)")).match(head);
            const QRegularExpressionMatch retrieve = QRegularExpression(QStringLiteral("^GET /dicom-web/studies/([0-9.]+) ")).match(head);
            if (search.hasMatch())
                answer(socket, "application/dicom+json",
                       R"([{"0020000D":{"vr":"UI","Value":[")" + search.captured(1).toLatin1() +
                           R"("]},"00201208":{"vr":"IS","Value":[)" + QByteArray::number(m_instances) + "]}}]");
            else if (retrieve.hasMatch())
                answer(socket, R"(multipart/related; type="application/dicom"; boundary=tvb)",
                       "--tvb\r\nContent-Type: text/plain\r\n\r\nnot a file\r\n--tvb--\r\n");
        }
    }
    static void answer(QTcpSocket *socket, const QByteArray &type, const QByteArray &body) {
        socket->write("HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nContent-Length: " + QByteArray::number(body.size()) +
                      "\r\n\r\n" + body);
    }

    qint64 m_instances;
    QTcpServer m_server;
    QHash<QTcpSocket *, QByteArray> m_buffers;
};

// Two studies of two billion files each: the retrieve expects four billion and counts as failed
// every file the server counted and did not send, with no sum overflowing on the way.
TEST(DicomWebClient, counts_past_32_bits_over_the_studies_of_a_retrieve) {
    CountingPeer peer(2'000'000'000);
    PacsServer server;
    server.name = QStringLiteral("counting");
    server.baseUrl = peer.url();
    PacsRetrieval retrieval;
    QSignalSpy progress(&retrieval, &PacsRetrieval::progress);
    const RetrieveResult r = blockOn(retrieveFromPacs(server, {{QStringLiteral("1.2.3"), {}}, {QStringLiteral("1.2.4"), {}}}, &retrieval));

    EXPECT_TRUE(r.error.isEmpty()) << r.error.toStdString();
    ASSERT_FALSE(progress.isEmpty());
    EXPECT_EQ(progress.first().at(1).toLongLong(), 4'000'000'000LL); // expected, before any file
    EXPECT_EQ(r.received, 0);
    EXPECT_EQ(r.failed, 4'000'000'000LL); // per study: the refused part and the 1,999,999,999 never sent
    EXPECT_TRUE(r.failures.join('\n').contains(QStringLiteral("the server sent 1 of the 2000000000 files it counts"))) << r.failures.join('\n').toStdString();
    EXPECT_EQ(importPercent(2, progress.first().at(1).toLongLong()), 0);

    // A count no Integer String can hold is no count at all.
    CountingPeer beyond(PacsMatch::maxCount + 1);
    server.baseUrl = beyond.url();
    PacsQuery query;
    query.studyInstanceUid = QStringLiteral("1.2.5");
    const QList<PacsMatch> found = blockOn(findOnPacs(server, query));
    ASSERT_EQ(found.size(), 1);
    EXPECT_EQ(found.first().instanceCount, -1);
}

TEST(PacsServers, keep_a_secret_only_in_an_owner_only_settings_file) {
    PacsServer s;
    s.name = QStringLiteral("web");
    s.baseUrl = QUrl(QStringLiteral("http://127.0.0.1:8042/dicom-web"));
    s.user = QStringLiteral("alice");
    s.password = QStringLiteral("p4ss");
    PacsServers::save(s);
    EXPECT_TRUE(ownerOnly(Profile::shared().settingsPath()));
    const std::optional<PacsServer> back = PacsServers::find(QStringLiteral("web"));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->password, QStringLiteral("p4ss"));
    EXPECT_EQ(back->describe(), QStringLiteral("web (http://127.0.0.1:8042/dicom-web)"));
    // Written again, the file stays owner-only.
    Profile::shared().setValue(QStringLiteral("other"), QStringLiteral("x"));
    EXPECT_TRUE(ownerOnly(Profile::shared().settingsPath()));
}

TEST(PacsServers, refuse_servers_that_would_leak_or_cannot_work) {
    auto web = [](const char *url) {
        PacsServer s;
        s.name = QStringLiteral("x");
        s.baseUrl = QUrl(QLatin1String(url));
        return s;
    };
    EXPECT_THROW(validatePacsServer(web("http://pacs.example.org/dicom-web")), PacsError); // plain http off this machine
    EXPECT_THROW(validatePacsServer(web("https://alice:pw@pacs.example.org/")), PacsError);  // a secret in the URL
    EXPECT_THROW(validatePacsServer(web("ftp://127.0.0.1/")), PacsError);
    EXPECT_NO_THROW(validatePacsServer(web("https://pacs.example.org/dicom-web")));
    PacsServer bad = web("https://pacs.example.org/");
    bad.name = QStringLiteral("../x");
    EXPECT_THROW(validatePacsServer(bad), PacsError);
    PacsServer dimse;
    dimse.name = QStringLiteral("d");
    dimse.kind = PacsServer::Kind::Dimse;
    dimse.peerAeTitle = QStringLiteral("A_TITLE_LONGER_THAN_16");
    dimse.host = QStringLiteral("127.0.0.1");
    EXPECT_THROW(validatePacsServer(dimse), PacsError);
    dimse.peerAeTitle = QStringLiteral("ORTHANC");
    dimse.useMove = true; // without a port of ours to send to
    EXPECT_THROW(validatePacsServer(dimse), PacsError);
}

// Three studies on a real Orthanc: a search past the limit fails and says so; at the limit it
// gives every match (the final response is not a match).
TEST(DimseClient, fails_a_search_with_more_matches_than_its_limit) {
    QTemporaryDir work;
    ASSERT_TRUE(QDir(work.path()).mkdir(QStringLiteral("upload")));
    for (int i = 0; i < 3; ++i) {
        const QByteArray study = "1.2.3.7." + QByteArray::number(i);
        test::DicomFixture().set(0x0020, 0x000D, study).set(0x0020, 0x000E, study + ".1").set(0x0008, 0x0018, study + ".1.1")
            .write(work.filePath(QStringLiteral("upload")), QStringLiteral("%1.dcm").arg(i));
    }
    QProcess orthanc;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Searches from our AE title on loopback only: Orthanc listens on every interface.
    env.insert(QStringLiteral("TAVORIN_ORTHANC_CONFIG"),
               QStringLiteral(R"({"DicomCheckModalityHost": true, "DicomModalities": {"us": ["TAVORIN", "127.0.0.1", 104]}})"));
    orthanc.setProcessEnvironment(env);
    orthanc.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // The script by its absolute path: __FILE__ is relative to the build folder when ccache
    // rewrites the paths under its base directory, and the test runs elsewhere.
    orthanc.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral(TAVORIN_ORTHANC_SERVE), work.path(), QStringLiteral("alice"), QStringLiteral("pw"), work.filePath(QStringLiteral("upload"))});
    waitUntil([&] { return orthanc.canReadLine() || orthanc.state() == QProcess::NotRunning; }, 30000);
    if (orthanc.state() == QProcess::NotRunning && orthanc.exitCode() == 77)
        GTEST_SKIP() << "Orthanc is not installed";
    PacsServer server;
    server.name = QStringLiteral("local");
    server.kind = PacsServer::Kind::Dimse;
    server.peerAeTitle = QStringLiteral("ORTHANC");
    server.host = QStringLiteral("127.0.0.1");
    server.port = QJsonDocument::fromJson(orthanc.readLine()).object().value(QStringLiteral("dicom")).toInt();
    ASSERT_GT(server.port, 0);

    try {
        blockOn(DimseClient(server, 2).find({}));
        ADD_FAILURE() << "three matches passed a limit of two";
    } catch (const PacsError &e) {
        EXPECT_EQ(e.message(), QStringLiteral("PACS %1: more than 2 matches; narrow the search").arg(server.describe()));
    }
    EXPECT_EQ(blockOn(DimseClient(server, 3).find({})).size(), 3);
    orthanc.closeWriteChannel();
    orthanc.waitForFinished(15000);
}

// A C-MOVE sender is taken only from the host the server's name resolves to; a server on this
// machine may come from any of its addresses, but nothing on this machine may pose as a remote one.
TEST(DimseClient, takes_c_move_senders_only_from_the_servers_host) {
    const QList<QHostAddress> remote = QHostInfo::fromName(QStringLiteral("192.0.2.7")).addresses();
    const QList<QHostAddress> local = QHostInfo::fromName(QStringLiteral("localhost")).addresses();
    ASSERT_FALSE(local.isEmpty());
    const struct {
        const char *caller;
        QList<QHostAddress> peer;
        bool accepted;
    } cases[] = {
        {"192.0.2.7", remote, true},
        {"::ffff:192.0.2.7", remote, true},
        {"192.0.2.8", remote, false},
        {"127.0.0.1", remote, false},
        {"", remote, false},
        {"pacs.example.org", remote, false}, // a name, not an address
        {"127.0.0.1", local, true},
        {"::1", local, true},
        {"192.0.2.7", local, false},
        {"127.0.0.1", {}, false}, // the name did not resolve
    };
    for (const auto &c : cases)
        EXPECT_EQ(isPeerHost(QLatin1String(c.caller), c.peer), c.accepted) << c.caller << " against " << c.peer.size() << " addresses";
    for (const QHostAddress &own : QNetworkInterface::allAddresses())
        EXPECT_TRUE(isPeerHost(own.toString(), local)) << own.toString().toStdString();
}
