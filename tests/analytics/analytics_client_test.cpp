// The analytics client against a batch server on loopback: delivery in order and once, retries
// with growing back-off, the bounded outbox, and the endpoints it refuses to send to.
#include "analytics/AnalyticsClient.h"
#include "analytics/BatchServer.h"
#include "support/TestSupport.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace tavorin;
using namespace tavorin::test;
using namespace std::chrono_literals;

namespace {

class AnalyticsClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A port that nothing listens on until the test brings the server up there.
        ASSERT_TRUE(server.listen());
        server.goDown();
    }

    AnalyticsClientSettings settings() const {
        AnalyticsClientSettings s;
        s.endpoint = server.url();
        s.token = QStringLiteral("project-token");
        s.outboxPath = outboxPath();
        s.distinctId = QStringLiteral("installation");
        s.libraryVersion = QStringLiteral("1.0.8");
        s.sendDelay = 0ms;
        s.retryFirst = 40ms;
        s.retryMax = 80ms;
        return s;
    }
    QString outboxPath() const { return dir.filePath(QStringLiteral("analytics/outbox.jsonl")); }
    static QStringList numbered(const QString &prefix, int from, int to) {
        QStringList names;
        for (int i = from; i <= to; ++i)
            names << prefix + QString::number(i);
        return names;
    }
    static void capture(AnalyticsClient &client, const QStringList &names) {
        for (const QString &name : names)
            client.capture(name, {{QStringLiteral("n"), name}});
    }
    static QStringList uuidsOf(const QJsonObject &body) {
        QStringList uuids;
        for (const QJsonValue &event : body.value("batch").toArray())
            uuids << event["uuid"].toString();
        return uuids;
    }

    QTemporaryDir dir;
    BatchServer server;
};

TEST_F(AnalyticsClientTest, events_kept_while_the_server_is_unreachable_or_refusing_arrive_in_order_once_it_accepts) {
    AnalyticsClient client(settings());
    QElapsedTimer clock;
    clock.start();
    QList<qint64> failures;
    QObject::connect(&client, &AnalyticsClient::batchAnswered, &client, [&](bool accepted, int) {
        if (!accepted)
            failures << clock.elapsed();
    });
    const QStringList sent = numbered("event ", 0, 4);
    capture(client, sent);
    EXPECT_EQ(client.pendingCount(), 5);
    EXPECT_TRUE(QFile::exists(outboxPath()));

    // Nobody listens: each try fails at once, and the waits grow from 40 ms to the cap of 80 ms.
    ASSERT_TRUE(waitUntil([&] { return failures.size() >= 5; }));
    EXPECT_GE(failures[1] - failures[0], 36);
    EXPECT_GE(failures[2] - failures[1], 72);
    EXPECT_GE(failures[4] - failures[3], 72);
    EXPECT_LT(failures[4] - failures[3], 300); // uncapped it would be 320 ms

    // The server is back but refuses twice: the same batch comes again, unchanged.
    server.answerWith(503);
    ASSERT_TRUE(server.listen(server.port()));
    ASSERT_TRUE(waitUntil([&] { return server.requests.size() >= 2; }));
    server.answerWith(200);
    ASSERT_TRUE(waitUntil([&] { return client.pendingCount() == 0; }));
    EXPECT_EQ(server.acceptedNames(), sent);
    for (const BatchServer::Request &request : std::as_const(server.requests)) {
        EXPECT_EQ(request.body["api_key"].toString(), "project-token");
        EXPECT_EQ(uuidsOf(request.body), uuidsOf(server.requests.front().body));
    }
    EXPECT_FALSE(QFile::exists(outboxPath()));

    // Nothing is sent twice: a later event comes alone.
    capture(client, {"later"});
    ASSERT_TRUE(waitUntil([&] { return client.pendingCount() == 0; }));
    EXPECT_EQ(server.acceptedNames(), sent + QStringList{"later"});
    QSet<QString> uuids;
    for (const QJsonObject &event : std::as_const(server.accepted))
        uuids.insert(event["uuid"].toString());
    EXPECT_EQ(uuids.size(), 6);
    const QJsonObject first = server.accepted.front();
    EXPECT_EQ(first["properties"]["n"].toString(), "event 0");
    EXPECT_EQ(first["properties"]["distinct_id"].toString(), "installation");
    EXPECT_EQ(first["properties"]["$lib"].toString(), "tavorin");
    EXPECT_EQ(first["properties"]["$lib_version"].toString(), "1.0.8");
    EXPECT_TRUE(QDateTime::fromString(first["timestamp"].toString(), Qt::ISODateWithMs).isValid());
}

TEST_F(AnalyticsClientTest, a_full_outbox_drops_its_oldest_events_and_a_torn_line_is_skipped) {
    // What a run killed in the middle of a write leaves: two events and the start of a third.
    QDir().mkpath(QFileInfo(outboxPath()).absolutePath());
    QFile file(outboxPath());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    for (const char *name : {"old 0", "old 1"})
        file.write(QJsonDocument(QJsonObject{{"event", name}, {"uuid", name}, {"properties", QJsonObject{}}})
                       .toJson(QJsonDocument::Compact) +
                   '\n');
    file.write(R"({"event":"torn","uu)");
    file.close();

    LogCapture log;
    AnalyticsClientSettings limited = settings();
    limited.outboxLimit = 10;
    auto client = std::make_unique<AnalyticsClient>(limited);
    EXPECT_EQ(client->pendingCount(), 2);
    EXPECT_TRUE(log.contains("1 unreadable lines"));
    const QStringList sent = numbered("event ", 0, 11);
    capture(*client, sent);
    EXPECT_TRUE(log.contains("oldest events are dropped"));
    const qsizetype kept = client->pendingCount();
    EXPECT_LE(kept, 10);
    EXPECT_GE(kept, 9);

    // A client started afresh on the outbox finds the same events and sends them, newest last.
    client = std::make_unique<AnalyticsClient>(limited);
    EXPECT_EQ(client->pendingCount(), kept);
    ASSERT_TRUE(server.listen(server.port()));
    ASSERT_TRUE(waitUntil([&] { return client->pendingCount() == 0; }));
    const QStringList all = QStringList{"old 0", "old 1"} + sent;
    EXPECT_EQ(server.acceptedNames(), all.mid(all.size() - kept));
}

TEST_F(AnalyticsClientTest, events_for_an_endpoint_it_may_not_send_to_are_kept_with_the_reason_logged) {
    struct Case {
        const char *endpoint;
        const char *token;
        bool sends;
        const char *logged;
    } cases[] = {
        {"http://analytics.example.org", "t", false, "must use https"},
        {"ftp://127.0.0.1/", "t", false, "must use https"},
        {"no address", "t", false, "is not a valid address"},
        {"https://analytics.example.org", "", false, "no analytics token"},
        {"https://analytics.example.org/ingest", "t", true, nullptr},
        {"http://localhost:9", "t", true, nullptr},
        {"http://[::1]:9", "t", true, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.endpoint);
        QTemporaryDir own;
        AnalyticsClientSettings s = settings();
        s.endpoint = QUrl(QString::fromLatin1(c.endpoint));
        s.token = QString::fromLatin1(c.token);
        s.outboxPath = own.filePath("outbox.jsonl");
        s.sendDelay = 1h; // nothing leaves this machine during the test
        LogCapture log;
        AnalyticsClient client(s);
        capture(client, {"kept"});
        EXPECT_EQ(client.canSend(), c.sends);
        EXPECT_EQ(client.pendingCount(), 1);
        if (c.logged)
            EXPECT_TRUE(log.contains(QString::fromLatin1(c.logged))) << log.lines().join('\n').toStdString();
    }
}

} // namespace
