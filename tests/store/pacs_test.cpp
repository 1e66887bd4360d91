#include "app/Profile.h"
#include "store/pacs/MultipartReader.h"
#include "store/pacs/PacsServer.h"

#include <QFile>

#include <gtest/gtest.h>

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
