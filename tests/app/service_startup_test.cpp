/*
 * Checks that services start strictly one after another and that the main window waits for them.
 * Fake services write ":start" and ":end" entries to a shared trace, which shows the order in
 * which runServiceInits, or App on start(), ran them. A failing service must end the sequence,
 * leaving the window on its loading page and the error in the log.
 */
#include "app/Async.h"
#include "host/Composition.h"
#include "support/TestSupport.h"
#include "ui/App.h"
#include "ui/Router.h"

#include <QCoroTimer>
#include <QLabel>
#include <QStackedWidget>
#include <QTest>

#include <gtest/gtest.h>

using namespace tavorin;
using namespace tavorin::test;
using namespace std::chrono_literals;

namespace {

// A service whose init takes `delay` of asynchronous work and may fail at its end.
ServiceInit recordingService(QString name, QStringList *trace, std::chrono::milliseconds delay = 0ms,
                             bool fails = false) {
    // The captures are copies held in the lambda object, and the coroutine reads them from there
    // after it resumes, so the ServiceInit has to outlive its task. The trace is held by pointer
    // and must outlive it too.
    return {name, [=]() -> QCoro::Task<> {
                *trace << name + QStringLiteral(":start");
                // Without a delay the task never suspends, and its start and end are recorded in
                // one go.
                if (delay > 0ms)
                    co_await QCoro::sleepFor(delay);
                // A failing service leaves a ":start" without an ":end" in the trace.
                if (fails)
                    throw Error(name + QStringLiteral(" could not start"));
                *trace << name + QStringLiteral(":end");
            }};
}

// Both the set and the order are pinned: adding, removing or moving a service means changing this
// list as well.
TEST(ServiceRegistryTest, lists_the_fifteen_services_in_start_up_order) {
    QStringList names;
    for (const ServiceInit &s : servicesInStartupOrder())
        names << s.name;
    EXPECT_EQ(names, (QStringList{"ImagingEngineService", "ViewportGridService", "StackViewportService",
                                  "MPRViewportService", "FusionViewportService", "ThreeDViewportService",
                                  "ToolGroupService", "DicomStore", "DialogService", "DisplaySetService",
                                  "MeasurementService", "ToolbarService", "SyncGroupService", "TourService",
                                  "AnalyticsService"}));
}

TEST(ServiceRegistryTest, each_init_starts_after_the_previous_one_has_finished) {
    QStringList trace;
    bool done = false;
    detach([](QStringList *trace, bool *done) -> QCoro::Task<> {
        // Services with and without a delay alternate, so an init started too early would show up
        // between another's start and end.
        std::vector<ServiceInit> services{recordingService("A", trace, 60ms), recordingService("B", trace),
                                          recordingService("C", trace, 20ms), recordingService("D", trace)};
        co_await runServiceInits(std::move(services));
        *done = true;
    }(&trace, &done));
    // A's asynchronous work holds B back.
    EXPECT_EQ(trace, QStringList{"A:start"});
    // The flag is set after the co_await, so it also shows that runServiceInits finishes only once
    // D has ended.
    ASSERT_TRUE(waitUntil([&] { return done; }));
    EXPECT_EQ(trace, (QStringList{"A:start", "A:end", "B:start", "B:end", "C:start", "C:end", "D:start", "D:end"}));
}

TEST(ServiceRegistryTest, a_failing_init_stops_the_sequence) {
    QStringList trace;
    bool failed = false;
    detach([](QStringList *trace, bool *failed) -> QCoro::Task<> {
        // B fails after 10 ms, not at once, so the error has to come through a resumed coroutine
        // to reach the catch below.
        std::vector<ServiceInit> services{recordingService("A", trace), recordingService("B", trace, 10ms, true),
                                          recordingService("C", trace)};
        try {
            co_await runServiceInits(std::move(services));
        } catch (const Error &) {
            *failed = true;
        }
    }(&trace, &failed));
    ASSERT_TRUE(waitUntil([&] { return failed; })); // the sequence has ended: C can no longer start
    EXPECT_EQ(trace, (QStringList{"A:start", "A:end", "B:start"}));
}

// Takes the first stacked widget found under the app, and so relies on the one that switches
// between loading and main page being found first.
QWidget *visiblePage(App &app) { return app.findChild<QStackedWidget *>()->currentWidget(); }

TEST(AppTest, shows_loading_until_every_init_is_done_then_the_main_page) {
    QStringList trace;
    App app({recordingService("A", &trace, 100ms), recordingService("B", &trace)});
    app.resize(640, 480);
    app.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&app));
    // A sleeps for 100 ms and no events are processed before the wait below, so the checks in
    // between see the app in mid start-up.
    app.start();

    // The cast gives null if the page isn't a label, which tells the loading page from the router.
    auto *loading = qobject_cast<QLabel *>(visiblePage(app));
    ASSERT_NE(loading, nullptr);
    EXPECT_EQ(loading->text(), QStringLiteral("loading..."));
    EXPECT_FALSE(app.servicesReady());
    EXPECT_EQ(app.router(), nullptr);
    EXPECT_TRUE(app.dialogs()->isVisible()); // dialogs can open during start-up

    ASSERT_TRUE(waitUntil([&] { return app.servicesReady(); }));
    // Ready must not be reported before the last service has ended.
    EXPECT_EQ(trace.last(), QStringLiteral("B:end"));
    ASSERT_NE(app.router(), nullptr);
    EXPECT_EQ(visiblePage(app), app.router());
    EXPECT_EQ(app.router()->currentRoute(), QStringLiteral("home"));
    EXPECT_TRUE(app.dialogs()->isVisible());
}

// Unlike a plain Error from a detached task, which raises an event, one from start-up is only
// logged.
TEST(AppTest, stays_on_loading_when_an_init_fails_and_logs_the_failure) {
    QStringList trace;
    RecordingSink sink;
    LogCapture log;
    App app({recordingService("A", &trace), recordingService("B", &trace, 10ms, true), recordingService("C", &trace)});
    app.show();
    app.start();
    // Logged by the handler of the ended start-up task: nothing after B runs any more.
    ASSERT_TRUE(waitUntil([&] { return log.contains(QStringLiteral("B could not start")); }));
    EXPECT_FALSE(app.servicesReady());
    EXPECT_EQ(qobject_cast<QLabel *>(visiblePage(app))->text(), QStringLiteral("loading..."));
    EXPECT_FALSE(trace.contains(QStringLiteral("C:start")));
    // A plain failure goes to the application error handler: logged, neither toast nor event.
    EXPECT_TRUE(sink.toasts.isEmpty());
    EXPECT_TRUE(sink.events.empty());
}

} // namespace
