// Toasts: stacking at the top centre, 5 seconds each, paused under the pointer, closed by a click.
#include "support/TestSupport.h"
#include "ui/DialogService.h"
#include "ui/kit/Countdown.h"

#include <QEnterEvent>
#include <QMouseEvent>
#include <QWidget>

#include <gtest/gtest.h>

using namespace tavorin;
using namespace tavorin::test;

namespace {


TEST(ToastsTest, toasts_stack_at_the_top_centre_and_close_by_themselves) {
    ScopedManualClock clock;
    QWidget host;
    host.resize(1280, 800);
    DialogService::shared().setOverlayHost(&host);
    DialogService::shared().showErrorToast("first");
    DialogService::shared().showSuccessToast("second");
    ToastStack *stack = DialogService::shared().toasts();
    ASSERT_EQ(stack->toasts().size(), 2);
    // The same failure again while it is on screen (met by several views at once) adds nothing.
    DialogService::shared().showErrorToast("first");
    ASSERT_EQ(stack->toasts().size(), 2);
    Toast *first = stack->toasts()[0], *second = stack->toasts()[1];
    EXPECT_EQ(first->objectName(), "toast-error");
    EXPECT_EQ(second->objectName(), "toast-success");
    EXPECT_GT(second->y(), first->y());
    EXPECT_NEAR(first->x() + first->width() / 2, 640, 1);
    EXPECT_EQ(first->remainingMs(), 5000);
    clock.advance(1000);
    EXPECT_EQ(first->remainingMs(), 4000);

    // Under the pointer the count stops; leaving starts it again where it stopped.
    QEnterEvent enter(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
    QCoreApplication::sendEvent(second, &enter);
    EXPECT_TRUE(second->isPaused());
    clock.advance(3000);
    EXPECT_EQ(second->remainingMs(), 4000);
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(second, &leave);
    EXPECT_FALSE(second->isPaused());
    EXPECT_EQ(first->remainingMs(), 1000);

    // A click closes one; the other moves up.
    QMouseEvent click(QEvent::MouseButtonRelease, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(first, &click);
    ASSERT_EQ(stack->toasts().size(), 1);
    EXPECT_EQ(stack->toasts().first()->text(), "second");
    clock.advance(3999);
    EXPECT_EQ(stack->toasts().size(), 1);
    clock.advance(1);
    EXPECT_TRUE(stack->toasts().isEmpty());
    DialogService::shared().setOverlayHost(nullptr);
}

TEST(ToastsTest, the_same_error_again_keeps_its_toast_on_screen_its_full_time_and_after_it_closed_shows_anew) {
    ScopedManualClock clock;
    QWidget host;
    host.resize(1280, 800);
    DialogService::shared().setOverlayHost(&host);
    ToastStack *stack = DialogService::shared().toasts();
    DialogService::shared().showErrorToast("saving failed");
    clock.advance(4900);
    // The user tries again and fails again: the toast must not vanish 0.1 s later.
    DialogService::shared().showErrorToast("saving failed");
    ASSERT_EQ(stack->toasts().size(), 1);
    EXPECT_EQ(stack->toasts().first()->remainingMs(), Toast::kLifetimeMs);
    clock.advance(Toast::kLifetimeMs - 1);
    EXPECT_EQ(stack->toasts().size(), 1);
    clock.advance(1);
    EXPECT_TRUE(stack->toasts().isEmpty());
    DialogService::shared().showErrorToast("saving failed");
    ASSERT_EQ(stack->toasts().size(), 1);
    EXPECT_EQ(stack->toasts().first()->text(), "saving failed");
    stack->toasts().first()->dismiss();
    DialogService::shared().setOverlayHost(nullptr);
}

TEST(CountdownTest, runs_on_the_steady_clock_unless_a_manual_one_is_installed) {
    Countdown real;
    bool ended = false;
    QObject::connect(&real, &Countdown::finished, [&] { ended = true; });
    real.start(10);
    EXPECT_TRUE(waitUntil([&] { return ended; }));
    EXPECT_FALSE(real.isActive());

    ScopedManualClock clock;
    Countdown manual;
    int ends = 0;
    QObject::connect(&manual, &Countdown::finished, [&] { ++ends; });
    manual.start(50);
    clock.advance(49);
    EXPECT_EQ(manual.remainingMs(), 1);
    manual.stop();
    clock.advance(10);
    EXPECT_EQ(ends, 0); // stopped before it ran out
    manual.start(5);
    clock.advance(5);
    EXPECT_EQ(ends, 1);
}

} // namespace
