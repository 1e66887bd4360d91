// The analytics client against a batch server on loopback: delivery in order and once, retries
// with growing back-off, the bounded outbox, and the endpoints it refuses to send to.
#include "analytics/AnalyticsClient.h"
#include "analytics/BatchServer.h"
#include "support/TestSupport.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLockFile>
#include <QSet>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace tavorin;
using namespace tavorin::test;
using namespace std::chrono_literals;

namespace {

// Gives each test an empty directory and a batch server that is down at first but whose port is
// known. A test makes its clients from settings(), captures events, and brings the server up when
// its scenario calls for it. Clients are locals of the test body, so they are gone before the
// server and the directory are destroyed.
class AnalyticsClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A port that nothing listens on until the test brings the server up there.
        ASSERT_TRUE(server.listen());
        server.goDown();
    }

    // Waits short enough for a test. A test that needs other values changes its own copy before it
    // makes the client, as the settings are handed over at construction.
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
    // The analytics directory does not exist in a fresh temporary directory, so the client has to
    // create it before it can write.
    QString outboxPath() const { return dir.filePath(QStringLiteral("analytics/outbox.jsonl")); }
    // Both ends are included: numbered("event ", 0, 4) gives the five names "event 0" to "event
    // 4".
    static QStringList numbered(const QString &prefix, int from, int to) {
        QStringList names;
        for (int i = from; i <= to; ++i)
            names << prefix + QString::number(i);
        return names;
    }
    // The name travels a second time as the property n, which lets a test check that an event kept
    // its own properties.
    static void capture(AnalyticsClient &client, const QStringList &names) {
        for (const QString &name : names)
            client.capture(name, {{QStringLiteral("n"), name}});
    }
    // The uuids in batch order, so comparing two of these lists checks the events and their order
    // at once.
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
    LogCapture log;
    AnalyticsClient client(settings());
    QElapsedTimer clock;
    clock.start();
    QList<qint64> failures;
    // The signal also comes with false when no connection could be made; while the server is down,
    // that is what fills the list.
    QObject::connect(&client, &AnalyticsClient::batchAnswered, &client, [&](bool accepted, int) {
        if (!accepted)
            failures << clock.elapsed();
    });
    const QStringList sent = numbered("event ", 0, 4);
    capture(client, sent);
    EXPECT_EQ(client.pendingCount(), 5);
    // Checked before the test waits for anything: the events are on disk as soon as they are
    // captured, not after a first failed try.
    EXPECT_TRUE(QFile::exists(outboxPath()));

    // Nobody listens: each try fails at once, and the waits grow from 40 ms to the cap of 80 ms.
    ASSERT_TRUE(waitUntil([&] { return failures.size() >= 5; }));
    // The bounds lie a tenth below 40 and 80 ms (36 and 72), which leaves room for timers that
    // fire a little early.
    EXPECT_GE(failures[1] - failures[0], 36);
    EXPECT_GE(failures[2] - failures[1], 72);
    EXPECT_GE(failures[4] - failures[3], 72);
    // The waits the client chose, as it logs them: capped at 80 ms (uncapped the fifth would be
    // 640 ms). A loaded machine may wait longer than chosen, so the clock cannot tell.
    const QStringList waits = log.lines().filter(QStringLiteral("next try in"));
    // Stops the test here if lines are missing, because the first five are read by index below.
    ASSERT_GE(waits.size(), 5);
    // The first, 40 ms, is raised to the 50 ms floor.
    EXPECT_TRUE(waits[0].contains(QStringLiteral("next try in 50 ms"))) << waits[0].toStdString();
    // Doubling from 40 ms gives 80, 160, 320 and 640 ms for the second to the fifth wait; the cap
    // makes each of them 80.
    for (qsizetype i = 1; i < 5; ++i)
        EXPECT_TRUE(waits[i].contains(QStringLiteral("next try in 80 ms"))) << waits[i].toStdString();

    // The server is back but refuses twice: the same batch comes again, unchanged.
    server.answerWith(503);
    // The status is set before the server listens, so no try can get through with a 200 first.
    ASSERT_TRUE(server.listen(server.port()));
    ASSERT_TRUE(waitUntil([&] { return server.requests.size() >= 2; }));
    server.answerWith(200);
    ASSERT_TRUE(waitUntil([&] { return client.pendingCount() == 0; }));
    EXPECT_EQ(server.acceptedNames(), sent);
    // Covers refused and accepted requests alike. Nothing was captured in between, so each must
    // carry the same five uuids in the same order as the first.
    for (const BatchServer::Request &request : std::as_const(server.requests)) {
        EXPECT_EQ(request.body["api_key"].toString(), "project-token");
        EXPECT_EQ(uuidsOf(request.body), uuidsOf(server.requests.front().body));
    }
    // An outbox with nothing left in it is removed, not kept as an empty file.
    EXPECT_FALSE(QFile::exists(outboxPath()));

    // Nothing is sent twice: a later event comes alone.
    capture(client, {"later"});
    ASSERT_TRUE(waitUntil([&] { return client.pendingCount() == 0; }));
    // The server's list goes on growing, so a second delivery of any of the first five would show
    // here.
    EXPECT_EQ(server.acceptedNames(), sent + QStringList{"later"});
    QSet<QString> uuids;
    for (const QJsonObject &event : std::as_const(server.accepted))
        uuids.insert(event["uuid"].toString());
    // Five events and the later one, each with a uuid of its own.
    EXPECT_EQ(uuids.size(), 6);
    // The property n comes from capture(); the distinct id and the library version come from the
    // settings, and the client adds them to the event's properties.
    const QJsonObject first = server.accepted.front();
    EXPECT_EQ(first["properties"]["n"].toString(), "event 0");
    EXPECT_EQ(first["properties"]["distinct_id"].toString(), "installation");
    EXPECT_EQ(first["properties"]["$lib"].toString(), "tavorin");
    EXPECT_EQ(first["properties"]["$lib_version"].toString(), "1.0.8");
    // A missing timestamp reads as an empty string, which gives an invalid date and fails here
    // too.
    EXPECT_TRUE(QDateTime::fromString(first["timestamp"].toString(), Qt::ISODateWithMs).isValid());
}

TEST_F(AnalyticsClientTest, a_full_outbox_drops_its_oldest_events_and_a_torn_line_is_skipped) {
    // What a run killed in the middle of a write leaves: two events and the start of a third.
    QDir().mkpath(QFileInfo(outboxPath()).absolutePath());
    // Written by hand in the outbox's format: one compact JSON object to a line.
    QFile file(outboxPath());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    for (const char *name : {"old 0", "old 1"})
        file.write(QJsonDocument(QJsonObject{{"event", name}, {"uuid", name}, {"properties", QJsonObject{}}})
                       .toJson(QJsonDocument::Compact) +
                   '\n');
    // Neither the object nor the line is finished, as no newline follows.
    file.write(R"({"event":"torn","uu)");
    file.close();
    // Readable by others on purpose: the check further down then shows that the client itself
    // narrowed the permissions.
    ASSERT_TRUE(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther));

    LogCapture log;
    AnalyticsClientSettings limited = settings();
    limited.outboxLimit = 10;
    auto client = std::make_unique<AnalyticsClient>(limited);
    // The two whole lines count; the torn one is reported in the log and costs neither of them.
    EXPECT_EQ(client->pendingCount(), 2);
    EXPECT_TRUE(log.contains("1 unreadable lines"));
    EXPECT_FALSE(QFile::permissions(outboxPath()) & (QFile::ReadGroup | QFile::ReadOther)); // made private
    // Twelve more events make fourteen in all, against a limit of ten.
    const QStringList sent = numbered("event ", 0, 11);
    capture(*client, sent);
    EXPECT_TRUE(log.contains("oldest events are dropped"));
    // Nine or ten may remain. The test holds the client to the limit but leaves open whether a
    // drop frees room for one event more than needed.
    const qsizetype kept = client->pendingCount();
    EXPECT_LE(kept, 10);
    EXPECT_GE(kept, 9);

    // A client started afresh on the outbox finds the same events and sends them, newest last.
    client = std::make_unique<AnalyticsClient>(limited);
    // The assignment makes the new client before it destroys the old one, so its count comes from
    // the file and not from memory handed over.
    EXPECT_EQ(client->pendingCount(), kept);
    ASSERT_TRUE(server.listen(server.port()));
    ASSERT_TRUE(waitUntil([&] { return client->pendingCount() == 0; }));
    const QStringList all = QStringList{"old 0", "old 1"} + sent;
    // The last events of the whole sequence, whatever number was kept: with ten kept, mid(4)
    // starts at "event 2"; with nine, mid(5) starts at "event 3".
    EXPECT_EQ(server.acceptedNames(), all.mid(all.size() - kept));
}

TEST_F(AnalyticsClientTest, clients_of_several_processes_on_one_outbox_deliver_every_event_once) {
    // Both capture while the server refuses; the one that stays delivers what the other left.
    server.answerWith(500);
    ASSERT_TRUE(server.listen(server.port()));
    // Two clients with the same settings, and so the same outbox path, stand in for two processes.
    AnalyticsClient a(settings());
    auto b = std::make_unique<AnalyticsClient>(settings());
    capture(a, {"a1"});
    capture(*b, {"b1"});
    capture(a, {"a2"});
    // Several refused requests show that sending is under way while both clients share the file.
    ASSERT_TRUE(waitUntil([&] { return server.requests.size() >= 3; }));
    // b goes while b1 is still undelivered, so a has to find that event in the shared file. The
    // expected order is that of the capture calls, not grouped by client.
    b.reset();
    server.answerWith(200);
    ASSERT_TRUE(waitUntil([&] { return a.pendingCount() == 0; }));
    EXPECT_EQ(server.acceptedNames(), (QStringList{"a1", "b1", "a2"}));

    // One event left by an earlier run, two clients starting: it arrives once.
    {
        // With an hour's delay this client writes its event and is destroyed before it would send
        // anything.
        AnalyticsClientSettings offline = settings();
        offline.sendDelay = 1h;
        AnalyticsClient earlier(offline);
        capture(earlier, {"left"});
    }
    // Leaves just the deliveries of this second part to compare; a is still alive on the same
    // outbox.
    server.accepted.clear();
    AnalyticsClient c(settings());
    AnalyticsClient d(settings());
    ASSERT_TRUE(waitUntil([&] { return c.pendingCount() == 0; }));
    // A condition that is never met makes waitUntil a plain wait that keeps the event loop
    // running, so clients and server can go on working.
    waitUntil([] { return false; }, 300); // time for a second delivery, if any
    EXPECT_EQ(server.acceptedNames(), QStringList{"left"});
}

TEST_F(AnalyticsClientTest, events_captured_while_another_process_holds_the_outbox_wait_and_arrive_in_order) {
    ASSERT_TRUE(server.listen(server.port()));
    AnalyticsClient client(settings());
    capture(client, {"first"});
    ASSERT_TRUE(waitUntil([&] { return client.pendingCount() == 0; }));
    {
        // Another process's hold on the file, longer than the UI thread waits for it.
        QLockFile other(outboxPath() + QStringLiteral(".lock"));
        // Asks for the lock once, without waiting. The hold ends with the enclosing block, when
        // the lock object is destroyed.
        ASSERT_TRUE(other.tryLock(0));
        capture(client, {"while-held-1", "while-held-2"});
        // Events that cannot reach the file yet still count as pending.
        EXPECT_EQ(client.pendingCount(), 2);
        // The send delay is 0 ms, so 200 ms would be ample for the two events to leave if the lock
        // did not hold them back.
        waitUntil([] { return false; }, 200);
        EXPECT_EQ(server.acceptedNames(), QStringList{"first"});
    }
    // The lock is free again, and this newer event must not overtake the two that waited.
    capture(client, {"after"});
    ASSERT_TRUE(waitUntil([&] { return client.pendingCount() == 0; }));
    EXPECT_EQ(server.acceptedNames(), (QStringList{"first", "while-held-1", "while-held-2", "after"}));
}

TEST_F(AnalyticsClientTest, a_batch_refused_for_good_is_dropped_and_the_later_events_still_arrive) {
    // Whether the client gives the batch up. Repeating a 400, 404 or 413 would bring the same
    // answer, while 408 (timeout), 429 (too many requests) and 503 can pass, so there the batch
    // stays.
    struct Case {
        int status;
        bool dropped;
    } cases[] = {{400, true}, {404, true}, {413, true}, {408, false}, {429, false}, {503, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.status);
        // An outbox for each case, so nothing left by one can turn up in the next. The server is
        // shared, hence the clearing of its records.
        QTemporaryDir own;
        AnalyticsClientSettings s = settings();
        s.outboxPath = own.filePath("outbox.jsonl");
        server.requests.clear();
        server.accepted.clear();
        server.answerWith(c.status);
        ASSERT_TRUE(server.listen(server.port()));
        LogCapture log;
        AnalyticsClient client(s);
        bool answered = false;
        QObject::connect(&client, &AnalyticsClient::batchAnswered, &client, [&](bool, int) { answered = true; });
        capture(client, {"first"});
        // "later" is captured after the first answer, so the refused batch holds "first" alone.
        // Together in one batch, a 400 would drop both and the log would speak of two events.
        ASSERT_TRUE(waitUntil([&] { return answered; }));
        server.answerWith(200);
        capture(client, {"later"});
        ASSERT_TRUE(waitUntil([&] { return client.pendingCount() == 0; }));
        EXPECT_EQ(server.acceptedNames(), c.dropped ? QStringList{"later"} : (QStringList{"first", "later"}));
        // Compared with the flag, so the message must appear for a dropped batch and must be
        // absent for one that is retried.
        EXPECT_EQ(log.contains("refused 1 events for good (HTTP " + QString::number(c.status) + ")"), c.dropped)
            << log.lines().join('\n').toStdString();
        EXPECT_FALSE(log.contains("project-token"));
        server.goDown();
    }
}

TEST_F(AnalyticsClientTest, a_refused_token_keeps_every_event_and_stops_sending_until_the_next_start) {
    for (const int status : {401, 403}) {
        SCOPED_TRACE(status);
        QTemporaryDir own;
        AnalyticsClientSettings s = settings();
        s.outboxPath = own.filePath("outbox.jsonl");
        // Three hundred events, left in the outbox by a client whose delay of an hour keeps it
        // from sending.
        const QStringList waiting = numbered("waiting ", 0, 299);
        {
            AnalyticsClientSettings offline = s;
            offline.sendDelay = 1h;
            AnalyticsClient earlier(offline);
            capture(earlier, waiting);
        }
        server.requests.clear();
        server.accepted.clear();
        server.answerWith(status);
        ASSERT_TRUE(server.listen(server.port()));
        {
            LogCapture log;
            AnalyticsClient client(s);
            bool answered = false;
            QObject::connect(&client, &AnalyticsClient::batchAnswered, &client, [&](bool, int) { answered = true; });
            // Waits for both, so it does not matter whether the signal or the change of canSend()
            // comes first.
            ASSERT_TRUE(waitUntil([&] { return answered && !client.canSend(); }));
            capture(client, {"after the refusal"}); // kept, not sent
            // One request although 300 events were waiting: the refusal stops the whole queue, not
            // one batch. Nothing is dropped, and the new event makes 301.
            EXPECT_EQ(server.requests.size(), 1);
            EXPECT_EQ(client.pendingCount(), 301);
            const QStringList refusals = log.lines().filter("refused the analytics token");
            EXPECT_EQ(refusals.size(), 1) << log.lines().join('\n').toStdString();
            // value(0) gives an empty string if the list is empty, so a missing message fails the
            // check instead of ending the program.
            EXPECT_TRUE(refusals.value(0).contains("HTTP " + QString::number(status)));
            EXPECT_FALSE(log.contains("project-token"));
        }
        // The next start, with the token accepted again, delivers them all in order.
        server.answerWith(200);
        // The stop belongs to the client object, not to the outbox: a new client on the same file
        // tries again.
        AnalyticsClient next(s);
        ASSERT_TRUE(waitUntil([&] { return next.pendingCount() == 0; }));
        EXPECT_EQ(server.acceptedNames(), waiting + QStringList{"after the refusal"});
        server.goDown();
    }
}

TEST_F(AnalyticsClientTest, a_trickling_answer_is_cut_off_and_retries_never_come_in_a_tight_loop) {
    server.trickle(true);
    ASSERT_TRUE(server.listen(server.port()));
    AnalyticsClientSettings s = settings();
    // Limits the whole answer, not the silence between bytes. With a byte every 100 ms, a limit on
    // silence of 300 ms would never be reached.
    s.requestTimeout = 300ms;
    // Without any configured wait, just the client's own floor keeps the tries apart.
    s.retryFirst = 0ms;
    s.retryMax = 0ms;
    LogCapture log;
    AnalyticsClient client(s);
    capture(client, {"slow"});
    ASSERT_TRUE(waitUntil([&] { return log.contains("no complete answer within 300 ms"); }, 3000));
    // From here on a retry gets a complete answer, so the event that was cut off can be delivered.
    server.trickle(false);
    ASSERT_TRUE(waitUntil([&] { return client.pendingCount() == 0; }));
    EXPECT_EQ(server.acceptedNames(), QStringList{"slow"});

    // A refusing server with no wait set: the tries still come at least 50 ms apart.
    server.answerWith(503);
    // The requests so far are left out of the comparison: the loop starts at before + 1, so both
    // requests of each pair belong to the refused event.
    const qsizetype before = server.requests.size();
    capture(client, {"refused"});
    ASSERT_TRUE(waitUntil([&] { return server.requests.size() >= before + 5; }));
    for (qsizetype i = before + 1; i < server.requests.size(); ++i)
        EXPECT_GE(server.requests[i].atMs - server.requests[i - 1].atMs, 45);
}

TEST_F(AnalyticsClientTest, events_for_an_endpoint_it_may_not_send_to_are_kept_with_the_reason_logged) {
    // Plain http is accepted for this machine alone, by name or loopback address; ftp is refused
    // even there, and a missing token stops a valid https endpoint. A null message means that the
    // log is not checked.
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
        // Whether or not the endpoint may be used, the event is kept.
        EXPECT_EQ(client.pendingCount(), 1);
        if (c.logged)
            EXPECT_TRUE(log.contains(QString::fromLatin1(c.logged))) << log.lines().join('\n').toStdString();
    }
}

} // namespace
