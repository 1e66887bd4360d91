// Toasts: stacking at the top centre, 5 seconds each, paused under the pointer, closed by a click.
#include "support/TestSupport.h"
#include "ui/DialogService.h"

#include <QEnterEvent>
#include <QMouseEvent>
#include <QWidget>

#include <gtest/gtest.h>

using namespace tavorin;
using namespace tavorin::test;

namespace {

TEST(ToastsTest, toasts_stack_at_the_top_centre_and_close_by_themselves) {
    QWidget host;
    host.resize(1280, 800);
    DialogService::shared().setOverlayHost(&host);
    DialogService::shared().showErrorToast("first");
    DialogService::shared().showSuccessToast("second");
    ToastStack *stack = DialogService::shared().toasts();
    ASSERT_EQ(stack->toasts().size(), 2);
    Toast *first = stack->toasts()[0], *second = stack->toasts()[1];
    EXPECT_EQ(first->objectName(), "toast-error");
    EXPECT_EQ(second->objectName(), "toast-success");
    EXPECT_GT(second->y(), first->y());
    EXPECT_NEAR(first->x() + first->width() / 2, 640, 1);
    EXPECT_GT(first->remainingMs(), 4000);

    // Under the pointer the count stops; leaving starts it again.
    QEnterEvent enter(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
    QCoreApplication::sendEvent(second, &enter);
    EXPECT_TRUE(second->isPaused());
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(second, &leave);
    EXPECT_FALSE(second->isPaused());

    // A click closes one; the other moves up.
    QMouseEvent click(QEvent::MouseButtonRelease, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(first, &click);
    ASSERT_EQ(stack->toasts().size(), 1);
    EXPECT_EQ(stack->toasts().first()->text(), "second");
    ASSERT_TRUE(waitUntil([&] { return stack->toasts().isEmpty(); }, 7000));
    DialogService::shared().setOverlayHost(nullptr);
}

} // namespace
