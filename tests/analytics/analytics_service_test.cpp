// Usage analytics as the program sends it, received by a batch server on loopback: the start's
// events, every event's properties, the observed study tree and mode, the help dialog's switch,
// and events of a run killed while offline arriving at the next start.
#include "analytics/AnalyticsClient.h"
#include "analytics/AnalyticsService.h"
#include "analytics/BatchServer.h"
#include "app/Profile.h"
#include "displaysets/DisplaySetService.h"
#include "imaging/ViewportGridService.h"
#include "store/DicomStore.h"
#include "support/DicomFixture.h"
#include "support/TestSupport.h"
#include "ui/DialogService.h"
#include "ui/dialogs/Dialogs.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QSet>
#include <QSignalSpy>

#include <cstdio>

#include <gtest/gtest.h>

using namespace tavorin;
using namespace tavorin::test;

// Readable failure messages for JSON objects.
inline void PrintTo(const QJsonObject &object, std::ostream *out) {
    *out << QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}

namespace {

// Distinctive enough that finding it in a log or a settings file cannot be chance.
const QByteArray kToken = "phc_0123456789abcdefSECRET";

// One service for the whole program, so its state outlasts a test: a test that turns analytics off
// turns it on again before it ends.
AnalyticsService &analytics() { return AnalyticsService::shared(); }
QString outboxPath() { return QDir(Profile::shared().dir()).filePath("analytics/outbox.jsonl"); }

// An event's own properties: without those the client adds to every event.
QJsonObject own(const QJsonObject &event) {
    // A copy, so removing the added properties leaves the recorded event as it arrived. Tests that
    // care about those properties read them from the event itself.
    QJsonObject properties = event["properties"].toObject();
    for (const char *added : {"App Version", "distinct_id", "$lib", "$lib_version"})
        properties.remove(QLatin1String(added));
    return properties;
}

QStringList namesOf(const QList<QJsonObject> &events) {
    QStringList names;
    for (const QJsonObject &event : events)
        names << event["event"].toString();
    return names;
}

// Runs the shared service against a server of the test's own. SetUp() prepares the endpoint, the
// token and short waits but does not start the service, so a test can still change the profile or
// the environment before it calls start(). From then on arrived() tells what reached the server.
class AnalyticsServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The server has to listen first: its URL contains the port it was given.
        ASSERT_TRUE(server.listen());
        qputenv("TAVORIN_ANALYTICS_ENDPOINT", server.url().toString().toUtf8());
        qputenv("TAVORIN_ANALYTICS_TOKEN", kToken);
        Profile &profile = Profile::shared();
        profile.setValue("analytics/sendDelayMs", "0");
        profile.setValue("analytics/retryFirstMs", "20");
        profile.setValue("analytics/retryMaxMs", "100");
    }
    // The environment belongs to the process, so without this later tests would inherit the
    // endpoint of a server that is gone.
    void TearDown() override {
        qunsetenv("TAVORIN_ANALYTICS_ENDPOINT");
        qunsetenv("TAVORIN_ANALYTICS_TOKEN");
    }

    // Returns once the start is complete. A test may call it again to play the next start of the
    // program.
    static void start() { blockOn(analytics().init()); }

    // The events that arrived since the last call. A marker event is sent and waited for first:
    // events leave in order, so everything sent before it has arrived by then.
    QList<QJsonObject> arrived() {
        // A number makes each marker unique, so an earlier one cannot satisfy the wait. The marker
        // is an event like any other, so this works while analytics is on.
        const QString marker = QStringLiteral("marker %1").arg(++m_markers);
        analytics().addEvent(marker);
        EXPECT_TRUE(waitUntil([&] { return server.acceptedNames().contains(marker); })) << marker.toStdString();
        // If a page view, a first use and marker 1 have arrived, the first call returns the first
        // two and sets m_seen to 3; the next call begins behind the marker.
        const QList<QJsonObject> events = server.accepted.mid(m_seen);
        m_seen = server.accepted.size();
        return events.mid(0, events.size() - 1);
    }

    BatchServer server;

private:
    int m_markers = 0;
    // An index into server.accepted, so a test that calls arrived() must not clear that list in
    // between.
    qsizetype m_seen = 0;
};

// An absent stored value means that the profile has no version at all, which differs from an empty
// one. The old version is compared just when a second event is expected.
struct VersionCase {
    const char *name;
    std::optional<QString> stored;
    QStringList sent;
    QJsonValue oldVersion;
};

// GoogleTest finds this by the argument's namespace and then shows the case's name in place of the
// raw bytes of the struct.
void PrintTo(const VersionCase &c, std::ostream *out) { *out << c.name; }

// The fixture already derives from Test, so the parameter comes in through WithParamInterface;
// TestWithParam would bring a second Test base.
class VersionCheckTest : public AnalyticsServiceTest, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(VersionCheckTest, the_start_sends_the_page_view_then_first_use_or_update_and_marks_the_version) {
    const VersionCase &c = GetParam();
    if (c.stored)
        Profile::shared().setValue("version", *c.stored);
    else
        Profile::shared().remove("version");
    start();
    const QList<QJsonObject> events = arrived();
    EXPECT_EQ(namesOf(events), c.sent);
    // The same version sends the page view alone. In the others the old version is sent as it was
    // found: null for no mark, an empty string for an empty one, "1.0.7" for the older one.
    if (c.sent.size() > 1)
        EXPECT_EQ(own(events[1]), (QJsonObject{{"oldVersion", c.oldVersion}, {"currentVersion", "1.0.8"}}));
    // Holds for each case, the first start included, so the next start finds its own version and
    // reports no update.
    EXPECT_EQ(Profile::shared().value("version"), "1.0.8");
    for (const QJsonObject &event : events) {
        EXPECT_EQ(event["properties"]["App Version"].toString(), "1.0.8");
        EXPECT_EQ(event["properties"]["distinct_id"].toString(), analytics().getDistinctId());
    }
}

// The last argument builds the test names from the cases' own, which therefore have to be unique.
INSTANTIATE_TEST_SUITE_P(
    Versions, VersionCheckTest,
    ::testing::Values(VersionCase{"first_start", std::nullopt, {"$pageview", "First Use"}, QJsonValue::Null},
                      VersionCase{"empty_mark", QString(""), {"$pageview", "First Use"}, ""},
                      VersionCase{"older_version", QString("1.0.7"), {"$pageview", "Update"}, "1.0.7"},
                      VersionCase{"same_version", QString("1.0.8"), {"$pageview"}, {}}),
    [](const ::testing::TestParamInfo<VersionCase> &info) { return std::string(info.param.name); });

TEST_F(AnalyticsServiceTest, every_event_arrives_with_its_exact_properties_and_the_users_words_stay_out_of_the_log) {
    LogCapture log;
    start();
    // The result is ignored: the call moves past the start's events, so the next one returns just
    // what this test sends.
    arrived();
    // The first measurement has no remark and the second has one, which is why "none,abc" is
    // expected below: a gap is filled, so remarks and tool names stay in step.
    const QJsonArray report{
        QJsonObject{{"annotationData", QJsonObject{{"toolName", "Length"}}}},
        QJsonObject{{"annotationData", QJsonObject{{"toolName", "Angle"}}}, {"remark", "abc"}},
    };
    analytics().addToolButtonClickEvent("Length");
    analytics().importDicomFilesDone(3);
    analytics().saveRecord({}, "2024-05-06 07:08:09"); // an empty report sends nothing
    analytics().saveRecord(report, "2024-05-06 07:08:09");
    analytics().layoutChange(2, 3);
    analytics().appError({"TypeError", "x is undefined", "at f (viewer)"});
    analytics().changeRenderingPreset("CT-Bone");
    // The distinctId here is the feedback's own property, spelled differently from the distinct_id
    // the client adds, so own() leaves it in.
    const QJsonObject feedback{{"distinctId", analytics().getDistinctId()},
                               {"email", "someone@hospital.example"},
                               {"content", "the ruler jumps"}};
    analytics().createFeedback(feedback);

    const QList<QJsonObject> events = arrived();
    // In the order of the calls. Eight calls give seven events, as the empty report sends none.
    const QList<std::pair<QString, QJsonObject>> expected{
        {"Tool Click", {{"Key", "Length"}}},
        {"Import Dicom Files Done", {{"total", 3}}},
        {"Save Report",
         {{"measurementsCount", 2}, {"toolNames", "Length,Angle"}, {"remarks", "none,abc"}, {"saveTime", "2024-05-06 07:08:09"}}},
        {"Layout Change", {{"row", 2}, {"col", 3}}},
        {"App Error", {{"name", "TypeError"}, {"message", "x is undefined"}, {"stack", "at f (viewer)"}}},
        {"Rendering Preset", {{"name", "CT-Bone"}}},
        {"Create Feedback", feedback},
    };
    // Stops on a mismatch, because the loop uses the same index for both lists.
    ASSERT_EQ(events.size(), expected.size()) << namesOf(events).join(", ").toStdString();
    for (qsizetype i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i]["event"].toString(), expected[i].first);
        EXPECT_EQ(own(events[i]), expected[i].second) << expected[i].first.toStdString();
        EXPECT_EQ(events[i]["properties"]["App Version"].toString(), "1.0.8");
    }
    for (const BatchServer::Request &request : std::as_const(server.requests))
        EXPECT_EQ(request.body["api_key"].toString(), QString::fromLatin1(kToken));

    // An event and its harmless properties may be logged. The feedback's text, the remarks of a
    // report and the token may not.
    EXPECT_TRUE(log.contains("event \"Tool Click\": Key=Length"));
    for (const char *secret : {"someone@hospital.example", "the ruler jumps", "none,abc", kToken.constData()})
        EXPECT_FALSE(log.contains(QString::fromLatin1(secret))) << secret;
}

TEST_F(AnalyticsServiceTest, study_trees_are_reported_without_the_demo_study_and_not_after_a_deletion) {
    blockOn(DicomStore::shared().init());
    DicomFixture demo;
    // A study UID of its own (0020,000D) sets this study apart from the files below, which keep
    // the fixture's default.
    demo.set(0x0020, 0x000D, "14884").set(0x0008, 0x1030, "WHOLE BODY").set(0x0020, 0x000E, "14884.1");
    demo.set(0x0008, 0x0018, "14884.1.1");
    blockOn(DicomStore::shared().addDicomBinary(demo.bytes()));
    blockOn(DisplaySetService::shared().init());
    start();
    // The tree must exist before the check that follows; otherwise a missing event would prove
    // nothing.
    ASSERT_TRUE(waitUntil([] { return DisplaySetService::shared().data() != nullptr; }));
    EXPECT_FALSE(namesOf(arrived()).contains("DisplaySet Show"));

    // A CT study beside the demo: two files of one series, one file of three frames in another.
    for (int i = 1; i <= 2; ++i) {
        DicomFixture f;
        // Both files share the series UID (0020,000E) but get different instance UIDs (0008,0018),
        // "1.2.3.1.1" and "1.2.3.1.2", so the store holds two instances of one series.
        f.set(0x0008, 0x1030, "CHEST").set(0x0020, 0x000E, "1.2.3.1").set(0x0020, 0x0011, "1");
        f.set(0x0008, 0x103E, "Axial").set(0x0008, 0x0018, "1.2.3.1." + QByteArray::number(i));
        f.set(0x0020, 0x0013, QByteArray::number(i));
        blockOn(DicomStore::shared().addDicomBinary(f.bytes()));
    }
    DicomFixture frames;
    frames.set(0x0008, 0x1030, "CHEST").set(0x0020, 0x000E, "1.2.3.2").set(0x0020, 0x0011, "2");
    // One file, whatever its number of frames. No series description is set here, unlike in the
    // first series.
    frames.set(0x0008, 0x0018, "1.2.3.2.1").frames("3", 3);
    blockOn(DicomStore::shared().addDicomBinary(frames.bytes()));
    blockOn(DisplaySetService::shared().refreshDataAndWait());
    QList<QJsonObject> shown;
    for (const QJsonObject &event : arrived())
        if (event["event"] == "DisplaySet Show")
            shown << event;
    ASSERT_EQ(shown.size(), 1);
    // Two files of the first series and one of the second give 3 instances; counting frames would
    // give 5. The trailing comma comes from the second series' empty description, and the demo
    // study adds to none of the values.
    EXPECT_EQ(own(shown[0]), (QJsonObject{{"studyCount", 1},
                                          {"seriesCount", 2},
                                          {"instanceTotal", 3},
                                          {"studyDescriptions", "CHEST"},
                                          {"seriesDescriptions", "Axial,"},
                                          {"modalities", "CT"}}));

    // The tree changes here as well, but by a removal, which is not reported as a new showing.
    DisplaySetService::shared().deleteDisplaySet(*DisplaySetService::shared().getDisplaySetWidthId("1.2.3.2"));
    EXPECT_FALSE(namesOf(arrived()).contains("DisplaySet Show"));
}

TEST_F(AnalyticsServiceTest, only_changes_to_a_mode_other_than_default_are_reported) {
    start();
    arrived();
    ViewportGridService &grid = ViewportGridService::shared();
    // Mpr is reported, the return to Default is not, Fusion is, and the second Fusion changes
    // nothing: two events from four calls.
    for (ViewportMode mode : {ViewportMode::Mpr, ViewportMode::Default, ViewportMode::Fusion, ViewportMode::Fusion})
        grid.setModel(mode);
    const QList<QJsonObject> events = arrived();
    ASSERT_EQ(namesOf(events), (QStringList{"Mode Change", "Mode Change"}));
    EXPECT_EQ(own(events[0]), (QJsonObject{{"mode", "mpr"}}));
    EXPECT_EQ(own(events[1]), (QJsonObject{{"mode", "fusion"}}));
}

TEST_F(AnalyticsServiceTest, off_nothing_is_written_or_sent_and_what_waited_is_discarded) {
    // The token from the settings file this time; the server is down.
    qunsetenv("TAVORIN_ANALYTICS_TOKEN");
    Profile::shared().setValue("analytics/token", QString::fromLatin1(kToken));
    const quint16 port = server.port();
    server.goDown();
    LogCapture log;
    start();
    // Waits for a first failed delivery, so the start's events are known to be waiting in the
    // outbox.
    ASSERT_TRUE(waitUntil([&] { return log.contains("did not take"); }));
    for (const QString &file : {outboxPath(), Profile::shared().settingsPath()}) {
        constexpr QFile::Permissions others = QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther;
        // A missing file has no permissions at all and would pass the next check, so this one also
        // shows that the file exists.
        EXPECT_TRUE(QFile::permissions(file) & QFile::ReadOwner) << file.toStdString();
        EXPECT_FALSE(QFile::permissions(file) & others) << file.toStdString();
    }

    // Turning analytics off stores the choice and deletes the outbox with the start's events in
    // it.
    analytics().setEnabled(false);
    EXPECT_EQ(Profile::shared().value("analytics/enabled"), "false");
    EXPECT_FALSE(QFile::exists(outboxPath()));
    // Made after the switch, so it counts just what is sent while analytics is off.
    QSignalSpy sent(&analytics(), &AnalyticsService::eventSent);
    analytics().addToolButtonClickEvent("Length");
    analytics().createFeedback({{"email", "someone@hospital.example"}, {"content", "hello"}});
    start(); // the next start, still off
    EXPECT_TRUE(sent.isEmpty());
    EXPECT_FALSE(QFile::exists(outboxPath()));

    // Back on, with the server up: only what is sent from now on arrives.
    ASSERT_TRUE(server.listen(port));
    analytics().setEnabled(true);
    // The start's events were discarded and the click and the feedback were not queued, so nothing
    // comes before the marker.
    EXPECT_TRUE(arrived().isEmpty());
    EXPECT_FALSE(log.contains(QString::fromLatin1(kToken)));
    EXPECT_FALSE(log.contains("someone@hospital.example"));
}

TEST_F(AnalyticsServiceTest, off_a_start_and_a_feedback_leave_no_version_mark_and_no_distinct_id) {
    Profile &profile = Profile::shared();
    // Both are removed first, so if either is found at the end, this test's run wrote it.
    profile.remove("version");
    profile.remove("analytics/distinctId");
    profile.setValue("analytics/enabled", "false");
    start();
    QWidget host;
    // The host is a local widget, so the service is given a null host again before the test ends.
    DialogService::shared().setOverlayHost(&host);
    HelpDialog *help = DialogService::shared().helpDialog();
    DialogService::shared().showHelpDialog();
    help->email()->setText("someone@hospital.example");
    help->content()->setPlainText("hello");
    help->confirmButton()->click();
    DialogService::shared().setOverlayHost(nullptr);
    // Asking for the id while analytics is off gives an empty string and does not create one.
    EXPECT_TRUE(analytics().getDistinctId().isEmpty());

    QFile settings(profile.settingsPath());
    // Reads the file itself, to see what was really written and not what the profile object would
    // answer.
    ASSERT_TRUE(settings.open(QIODevice::ReadOnly));
    const QByteArray written = settings.readAll();
    EXPECT_FALSE(written.contains("version=")) << written.toStdString();
    EXPECT_FALSE(written.contains("distinctId")) << written.toStdString();
    analytics().setEnabled(true);
}

TEST_F(AnalyticsServiceTest, the_help_dialogs_switch_turns_analytics_off_and_on) {
    start();
    arrived();
    QWidget host;
    host.resize(1280, 800);
    DialogService::shared().setOverlayHost(&host);
    HelpDialog *help = DialogService::shared().helpDialog();
    // Fills in and confirms the dialog as a user would, so the feedback takes the dialog's way to
    // the service.
    const auto sendFeedback = [help](const QString &email) {
        DialogService::shared().showHelpDialog();
        help->email()->setText(email);
        help->content()->setPlainText("hello");
        help->confirmButton()->click();
    };

    // Reads the switch before clicking it, so the result is the state the dialog opened with. It
    // leaves by the cancel button: the switch acts at the click, and cancelling does not undo it.
    const auto flip = [help] {
        DialogService::shared().showHelpDialog();
        const bool shown = help->analyticsSwitch()->isChecked();
        help->analyticsSwitch()->click();
        help->cancelButton()->click();
        return shown;
    };

    EXPECT_TRUE(flip()); // on at first, now off
    EXPECT_FALSE(analytics().isEnabled());
    EXPECT_EQ(Profile::shared().value("analytics/enabled"), "false");
    // Sent while off, this feedback must be lost for good and not wait for analytics to come back
    // on.
    sendFeedback("while-off@hospital.example");
    EXPECT_FALSE(flip()); // shown off, now on again
    EXPECT_TRUE(analytics().isEnabled());
    sendFeedback("back-on@hospital.example");

    const QList<QJsonObject> events = arrived();
    ASSERT_EQ(namesOf(events), QStringList{"Create Feedback"});
    EXPECT_EQ(own(events[0])["email"].toString(), "back-on@hospital.example");
    DialogService::shared().setOverlayHost(nullptr);
}

// The restart test's runs are this program started again on the same profile (see below).
QProcess *runAgain(const char *run) {
    // The caller owns the process; the restart test puts it in a unique_ptr at once.
    auto *process = new QProcess;
    // Starts from this process's environment, so the endpoint and the token set in SetUp() reach
    // the new run too.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Makes the new run use this profile, and with it the same outbox and version mark.
    env.insert("TAVORIN_TEST_KEEP_PROFILE", Profile::shared().dir());
    env.insert("TAVORIN_TEST_ANALYTICS_RUN", run);
    process->setProcessEnvironment(env);
    // Error output goes straight to this process's own, while standard output stays readable for
    // the test.
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // The run is a disabled test, so an ordinary run of the program skips it. The flag allows it
    // and the filter picks it alone.
    process->start(QCoreApplication::applicationFilePath(),
                   {"--gtest_also_run_disabled_tests", "--gtest_filter=AnalyticsRestartTest.DISABLED_one_run"});
    return process;
}

TEST_F(AnalyticsServiceTest, events_of_a_run_killed_while_offline_arrive_at_the_next_start_in_order_and_once) {
    const quint16 port = server.port();
    server.goDown();
    std::unique_ptr<QProcess> killed(runAgain("killed"));
    // The word is printed after the three events were added, so the kill cannot come before them.
    ASSERT_TRUE(waitUntil([&] { return killed->readAllStandardOutput().contains("captured"); }, 30000));
    // Ends the process without any clean-up, so what arrives later must already have been on disk.
    killed->kill();
    // The first run must be gone before the second starts on the same profile.
    ASSERT_TRUE(killed->waitForFinished(10000));

    ASSERT_TRUE(server.listen(port));
    std::unique_ptr<QProcess> next(runAgain("next"));
    // The server answers from this event loop: no blocking wait.
    ASSERT_TRUE(waitUntil([&] { return next->state() == QProcess::NotRunning; }, 30000));
    // The run is a test program of its own, so a failed check in it shows as a non-zero exit code.
    EXPECT_EQ(next->exitCode(), 0) << next->readAll().toStdString();
    // The first run's five events come before those of the second, which sends no "First Use"
    // because the killed run had already marked the version.
    EXPECT_EQ(server.acceptedNames(),
              (QStringList{"$pageview", "First Use", "one", "two", "three", "$pageview", "after the restart"}));
    QSet<QString> uuids;
    for (const QJsonObject &event : std::as_const(server.accepted))
        uuids.insert(event["uuid"].toString());
    // Equal sizes mean that no uuid arrived twice.
    EXPECT_EQ(uuids.size(), server.accepted.size());
}

// One run of the restart test, on the profile and server the test gives: "killed" captures
// offline and waits to be killed; "next" starts again and waits until nothing is left to send.
TEST(AnalyticsRestartTest, DISABLED_one_run) {
    const QString run = qEnvironmentVariable("TAVORIN_TEST_ANALYTICS_RUN");
    blockOn(analytics().init());
    // The client is used directly at the end, so a start that made none has to stop the run here.
    ASSERT_NE(analytics().client(), nullptr);
    if (run == "killed") {
        for (const char *name : {"one", "two", "three"})
            analytics().addEvent(name);
        std::printf("captured\n");
        // Standard output is a pipe here and therefore buffered; without the flush the waiting
        // test would not see the word.
        std::fflush(stdout);
        // Keeps the event loop running, so the client goes on trying while offline. The 60 seconds
        // exceed the 30 the other side waits, so reaching the end means that nobody killed this
        // run.
        waitUntil([] { return false; }, 60000);
        FAIL() << "not killed";
    }
    analytics().addEvent("after the restart");
    // Shorter than the 30 seconds the parent allows, so a failure is reported here before the
    // parent gives up.
    EXPECT_TRUE(waitUntil([] { return analytics().client()->pendingCount() == 0; }, 20000));
}

} // namespace
