// Toasts: stacking at the top centre, 5 seconds each, paused under the pointer, closed by a click;
// in the viewer, clear of the toolbar, and the import failures' toast with its full list.
#include "host/Composition.h"
#include "host/MainWindow.h"
#include "store/DicomStore.h"
#include "support/TestSupport.h"
#include "ui/App.h"
#include "ui/DialogService.h"
#include "ui/kit/Countdown.h"
#include "ui/main/MainScreen.h"
#include "ui/tabbar/TabBar.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QEnterEvent>
#include <QFile>
#include <QLabel>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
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

// Routed errors become the viewer's toasts, as in the program.
class ToastSink : public ErrorSink {
public:
    ToastSink() : m_previous(setErrorSink(this)) {}
    ~ToastSink() override { setErrorSink(m_previous); }
    void showErrorToast(const QString &text) override { DialogService::shared().showErrorToast(text); }
    void sendAppError(const ErrorReport &) override {}

private:
    ErrorSink *m_previous;
};

// Eighteen files that are not DICOM, imported in the viewer: the toast names five below the
// toolbar, stays while the pointer rests on it, and its "Show all" lists all eighteen, copyable.
TEST(ToastsTest, the_import_failure_toast_stands_clear_of_the_toolbar_stays_while_hovered_and_shows_all) {
    ScopedManualClock clock;
    ToastSink sink;
    blockOn(DicomStore::shared().init());
    MainWindow window(servicesInStartupOrder());
    window.resize(1600, 1000);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    IgnoreRealPointer realPointer; // the hover comes from the test's moves alone
    window.windowHandle()->installEventFilter(&realPointer);
    window.app()->start();
    ASSERT_TRUE(waitUntil([&] { return window.findChild<TabBar *>() != nullptr; }, 15000));
    QTest::mouseMove(window.windowHandle(), QPoint(600, 600));
    QTemporaryDir dir;
    QStringList paths;
    // As on a disc, the same name in several folders: IM01 in SE1 and in SE2, and so on.
    for (int i = 0; i < 18; ++i) {
        ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("SE%1").arg(i % 2 + 1)));
        QFile file(dir.filePath(QStringLiteral("SE%1/IM%2").arg(i % 2 + 1).arg(i / 2, 2, 10, QLatin1Char('0'))));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(300, 'x'));
        paths << file.fileName();
    }
    DialogService &dialogs = DialogService::shared();
    QSignalSpy finished(&dialogs, &DialogService::importBatchFinished);
    dialogs.importFiles(paths);
    ASSERT_TRUE(waitUntil([&] { return finished.size() == 1; }));
    ToastStack *stack = dialogs.toasts();
    ASSERT_EQ(stack->toasts().size(), 1);
    Toast *toast = stack->toasts().first();
    EXPECT_TRUE(toast->text().endsWith("and 13 more")) << toast->text().toStdString();
    const auto inWindow = [&](QWidget *w) { return QRect(w->mapTo(&window, QPoint()), w->size()); };
    TabBar *bar = window.findChild<TabBar *>();
    EXPECT_FALSE(inWindow(toast).intersects(inWindow(bar))) << inWindow(toast).top() << " over a bar ending at " << inWindow(bar).bottom();
    EXPECT_TRUE(window.rect().contains(inWindow(toast)));
    // Every line can be read: the toast is as tall as its wrapped text beside "Show all".
    QLabel *text = toast->findChild<QLabel *>();
    ASSERT_NE(text, nullptr);
    EXPECT_GE(text->height(), text->heightForWidth(text->width())) << "the text is cut off";
    EXPECT_TRUE(toast->rect().contains(text->geometry()));

    // While the pointer rests on it the toast stays, however long; away, it goes in its time.
    // Moved on while no enter has come: under load an early move can be lost to the window's setup.
    int step = 0;
    ASSERT_TRUE(waitUntil([&] {
        QTest::mouseMove(window.windowHandle(), inWindow(toast).center() + QPoint(step++ % 2, 0));
        return toast->isPaused();
    }));
    clock.advance(4 * Toast::kLifetimeMs);
    ASSERT_EQ(stack->toasts().size(), 1);
    QToolButton *showAll = nullptr;
    for (QToolButton *button : toast->findChildren<QToolButton *>("toastAction"))
        showAll = button->text() == "Show all" ? button : showAll;
    ASSERT_NE(showAll, nullptr);
    if (const QString shots = qEnvironmentVariable("TAVORIN_SHOTS"); !shots.isEmpty())
        window.grab().save(QDir(shots).filePath("failure-toast-show-all.png"));

    QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, showAll->mapTo(&window, showAll->rect().center()));
    FailureListDialog *list = dialogs.failureListDialog();
    ASSERT_TRUE(waitUntil([&] { return list->isOpen(); }));
    EXPECT_TRUE(waitUntil([&] { return stack->toasts().isEmpty(); }));
    const QStringList lines = list->list()->toPlainText().split('\n');
    ASSERT_EQ(lines.size(), 18);
    for (const QString &path : paths) // each once by its full path, in the order the files ended
        EXPECT_EQ(lines.filter(QDir::toNativeSeparators(path) + ": ").size(), 1) << path.toStdString();
    EXPECT_TRUE(list->list()->isReadOnly());
    if (const QString shots = qEnvironmentVariable("TAVORIN_SHOTS"); !shots.isEmpty())
        window.grab().save(QDir(shots).filePath("failure-list.png"));
    QApplication::clipboard()->clear();
    Button *copy = list->confirmButton();
    QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, copy->mapTo(&window, copy->rect().center()));
    EXPECT_EQ(QApplication::clipboard()->text().split('\n'), lines);
    EXPECT_FALSE(list->isOpen());
}

TEST(CountdownTest, runs_on_the_steady_clock_unless_a_manual_one_is_installed) {
    Countdown real;
    bool ended = false;
    QObject::connect(&real, &Countdown::finished, [&] { ended = true; });
    real.start(10);
    EXPECT_TRUE(waitUntil([&] { return ended; }));
    EXPECT_FALSE(real.isActive());

    // Installed after the first countdown has ended, as that one needs real time.
    ScopedManualClock clock;
    Countdown manual;
    int ends = 0;
    QObject::connect(&manual, &Countdown::finished, [&] { ++ends; });
    manual.start(50);
    clock.advance(49);
    EXPECT_EQ(manual.remainingMs(), 1);
    manual.stop();
    // 49 + 10 would have passed the 50 it was started with.
    clock.advance(10);
    EXPECT_EQ(ends, 0); // stopped before it ran out
    // A new start counts its own 5 ms, not the 1 ms left over.
    manual.start(5);
    clock.advance(5);
    EXPECT_EQ(ends, 1);
}

} // namespace
