/*
 * Checks where a failure ends up: as a toast, as an event or in the log. Tests either hand an
 * error to routeAppError directly or let it escape from a click handler, a view task, a guarded
 * slot or a detached coroutine, then compare what a local RecordingSink and LogCapture collected.
 * The sink and the locale are shared by the whole process, so tests that compare translated text
 * set the locale first, and the one that removes the sink puts it back.
 */
#include "app/Async.h"
#include "app/ErrorRouting.h"
#include "app/Errors.h"
#include "i18n/Localisation.h"
#include "support/TestSupport.h"

#include <QCoroTimer>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

using namespace tavorin;
using namespace tavorin::test;
using namespace std::chrono_literals;

namespace {

// One error to route and what each channel should receive. An action of nullopt, meaning none was
// given, is a different case from AppError::None.
struct RouteCase {
    const char *type;
    std::optional<QString> action;
    int toasts;
    int events;
    bool logged;
};

class RouteAppErrorTest : public ::testing::TestWithParam<RouteCase> {};

// The type is looked for in the log because that is what a logged AppError is recognised by here,
// while toasts and events are compared by their translated message.
TEST_P(RouteAppErrorTest, sends_each_action_to_its_one_channel) {
    Localisation::shared().setLocale(QStringLiteral("en"));
    const RouteCase c = GetParam();
    RecordingSink sink;
    LogCapture log;
    const AppError error(QLatin1String(c.type), c.action);
    routeAppError(error);
    EXPECT_EQ(sink.toasts.size(), c.toasts);
    EXPECT_EQ(int(sink.events.size()), c.events);
    EXPECT_EQ(log.contains(QLatin1String(c.type)), c.logged);
    // The counts above are EXPECTs and don't end the test; this guard keeps first() from being
    // called on a list that is expected to be empty.
    if (c.toasts) {
        EXPECT_EQ(sink.toasts.first(), error.message());
    }
    if (c.events) {
        EXPECT_EQ(sink.events.front().name, QStringLiteral("Error"));
        EXPECT_EQ(sink.events.front().message, error.message());
    }
}

// Toast gives one toast, None one event and a missing action one log entry. An action that is none
// of these, "other", reaches no channel at all.
INSTANTIATE_TEST_SUITE_P(Actions, RouteAppErrorTest,
                         ::testing::Values(RouteCase{"noneDisplaySet", AppError::Toast, 1, 0, false},
                                           RouteCase{"dialogCancel", AppError::None, 0, 1, false},
                                           RouteCase{"changeToDefaultMode", std::nullopt, 0, 0, true},
                                           RouteCase{"imagesNotEnough", QStringLiteral("other"), 0, 0, false}));

TEST(RouteAppErrorTest, without_a_sink_what_would_be_shown_is_logged) {
    Localisation::shared().setLocale(QStringLiteral("en"));
    // The member initialiser removes the current sink and keeps the pointer setErrorSink returns;
    // the destructor reinstalls it on every way out of the test, so later tests don't run without
    // one.
    struct NoSink {
        ErrorSink *installed = setErrorSink(nullptr);
        ~NoSink() { setErrorSink(installed); }
    } noSink;
    LogCapture log;
    const AppError error(QStringLiteral("noneDisplaySet"), AppError::Toast);
    routeAppError(error);
    // The second way in: a plain Error, which would otherwise become an event, must also fall back
    // to the log.
    handleUnhandledFailure(std::make_exception_ptr(Error(QStringLiteral("lost task"))));
    EXPECT_TRUE(log.contains(error.message()));
    EXPECT_TRUE(log.contains(QStringLiteral("lost task")));
}

// The text is fixed at construction: switching to English afterwards leaves the Japanese message
// as it was, while an error made after the switch gets the English one.
TEST(AppErrorTest, message_is_translated_when_made_and_keeps_its_language) {
    Localisation::shared().setLocale(QStringLiteral("ja"));
    const AppError error(QStringLiteral("imagesNotEnough"), AppError::Toast);
    Localisation::shared().setLocale(QStringLiteral("en"));
    EXPECT_EQ(error.message(), QStringLiteral("画像データが不足しています。"));
    EXPECT_EQ(error.type(), QStringLiteral("imagesNotEnough"));
    EXPECT_EQ(error.name(), QStringLiteral("Error"));
    EXPECT_EQ(AppError(QStringLiteral("imagesNotEnough")).message(), QStringLiteral("Insufficient image data."));
}

TEST(AppErrorTest, arguments_fill_the_translated_text_in_order_and_their_own_percent_signs_stay) {
    Localisation::shared().setLocale(QStringLiteral("en"));
    // The series name holds placeholders of its own. Filling in the arguments one at a time with
    // QString::arg would put "4 GB" into the name's %1, so they have to be substituted together.
    // The detail "why" follows on a line of its own.
    const AppError error(QStringLiteral("volumeTooLarge"), AppError::Toast, QStringLiteral("why"),
                         {QStringLiteral("Head 50%2 %1"), QStringLiteral("4 GB"), QStringLiteral("3 GB")});
    EXPECT_EQ(error.message(), "Series Head 50%2 %1 needs 4 GB as a volume, more than the 3 GB the volume cache holds: "
                               "it cannot be shown in MPR, fusion or 3D.\nwhy");
}

TEST(ApplicationErrorHandlerTest, plain_error_in_a_click_handler_is_only_logged) {
    RecordingSink sink;
    LogCapture log;
    QPushButton button(QStringLiteral("boom"));
    // The exception leaves a slot that Qt itself calls, so it only gets to the log if the
    // application object catches it around event delivery.
    QObject::connect(&button, &QPushButton::clicked, [] { throw Error(QStringLiteral("click failed")); });
    button.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&button));
    QTest::mouseClick(&button, Qt::LeftButton);
    EXPECT_TRUE(sink.toasts.isEmpty());
    EXPECT_TRUE(sink.events.empty());
    EXPECT_TRUE(log.contains(QStringLiteral("click failed")));
}

TEST(ApplicationErrorHandlerTest, app_error_from_a_click_handler_or_view_task_is_routed) {
    Localisation::shared().setLocale(QStringLiteral("en"));
    RecordingSink sink;
    QPushButton button(QStringLiteral("boom"));
    QObject::connect(&button, &QPushButton::clicked,
                     [] { throw AppError(QStringLiteral("noneDisplaySet"), AppError::Toast); });
    button.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&button));
    QTest::mouseClick(&button, Qt::LeftButton);
    // An ASSERT, because the wait below counts to two and relies on exactly one toast being there
    // already.
    ASSERT_EQ(sink.toasts, QStringList{QStringLiteral("Please select at least one sequence.")});

    // An event handler that fails after an await reaches the same handler.
    runForView([]() -> QCoro::Task<> {
        // Suspending first means the throw happens on a later pass of the event loop, outside the
        // call to runForView.
        co_await QCoro::sleepFor(10ms);
        throw AppError(QStringLiteral("imagesNotEnough"), AppError::Toast);
    }());
    EXPECT_TRUE(waitUntil([&] { return sink.toasts.size() == 2; }));
    EXPECT_TRUE(sink.events.empty());
}

TEST(ApplicationErrorHandlerTest, guarded_slot_keeps_failures_out_of_qt) {
    RecordingSink sink;
    LogCapture log;
    // Called directly, with no Qt event delivery around it: an exception that guarded let through
    // would fail the test here. The argument 7 must also arrive, as the logged text shows.
    auto slot = guarded([](int n) { throw Error(QStringLiteral("slot %1 failed").arg(n)); });
    slot(7);
    EXPECT_TRUE(log.contains(QStringLiteral("slot 7 failed")));
    EXPECT_TRUE(sink.events.empty());
}

// One way for a detached task to fail. The expected log entry is recognised by the word
// "Uncaught", which errors routed by their action must not produce.
struct UnhandledCase {
    const char *label;
    std::function<void()> fail;
    int events;
    int toasts;
    bool loggedAsUncaught;
};

class UnhandledFailureTest : public ::testing::TestWithParam<UnhandledCase> {};

TEST_P(UnhandledFailureTest, routes_a_failure_nobody_awaits) {
    Localisation::shared().setLocale(QStringLiteral("en"));
    const UnhandledCase c = GetParam();
    RecordingSink sink;
    LogCapture log;
    bool finished = false;
    // The callback and the flag are passed as parameters, which are kept in the coroutine frame.
    // Captures would live in the temporary lambda, which is gone by the time the coroutine
    // resumes.
    detach([](std::function<void()> fail, bool *finished) -> QCoro::Task<> {
        co_await QCoro::sleepFor(5ms); // the failure happens after the caller has moved on
        *finished = true;
        fail();
    }(c.fail, &finished));
    EXPECT_FALSE(finished);
    ASSERT_TRUE(waitUntil([&] { return finished; }));
    // The flag is set just before fail() runs, so one more pass lets anything still queued be
    // delivered before the counts are read.
    QCoreApplication::processEvents();
    EXPECT_EQ(int(sink.events.size()), c.events);
    EXPECT_EQ(sink.toasts.size(), c.toasts);
    EXPECT_EQ(log.contains(QStringLiteral("Uncaught")), c.loggedAsUncaught);
}

// Throwing something that isn't an exception class, such as 42, is still reported.
// NotReadableError is logged but raises no event, and an AppError follows its own action instead.
INSTANTIATE_TEST_SUITE_P(
    Failures, UnhandledFailureTest,
    ::testing::Values(
        UnhandledCase{"plain", [] { throw Error(QStringLiteral("lost")); }, 1, 0, true},
        UnhandledCase{"std", [] { throw std::runtime_error("std failure"); }, 1, 0, true},
        UnhandledCase{"unknown", [] { throw 42; }, 1, 0, true},
        UnhandledCase{"not_readable", [] { throw NotReadableError(QStringLiteral("file vanished")); }, 0, 0, true},
        UnhandledCase{"app_error_toast", [] { throw AppError(QStringLiteral("noneDisplaySet"), AppError::Toast); }, 0,
                      1, false},
        UnhandledCase{"app_error_none", [] { throw AppError(QStringLiteral("dialogCancel"), AppError::None); }, 1, 0,
                      false}),
    [](const auto &info) { return std::string(info.param.label); });

TEST(UnhandledFailureTest, plain_failure_event_carries_name_and_message) {
    RecordingSink sink;
    // This task throws before it ever suspends, so the event must be there as soon as detach
    // returns. The unreachable co_return is what makes the lambda a coroutine.
    detach([]() -> QCoro::Task<> { throw Error(QStringLiteral("store read failed")); co_return; }());
    ASSERT_EQ(sink.events.size(), 1u);
    EXPECT_EQ(sink.events.front().name, QStringLiteral("Error"));
    EXPECT_EQ(sink.events.front().message, QStringLiteral("store read failed"));
}

} // namespace
