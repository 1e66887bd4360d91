/*
 * Drives a real main window with synthetic input and checks what it shows and what it ignores. The
 * fixture shows the window and waits for it before each test. The tests then inspect its frame and
 * size, or send keys, wheel, drag and mouse events and check that nothing changed or opened.
 */
#include "host/MainWindow.h"
#include "support/TestSupport.h"
#include "ui/App.h"

#include <QApplication>
#include <QDragEnterEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QTest>
#include <QWheelEvent>

#include <gtest/gtest.h>

using namespace tavorin;
using namespace tavorin::test;

namespace {

class MainWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        window.show();
        // The window must be on screen first: the tests use windowHandle(), which is null until
        // the native window exists, and send clicks through it.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    }
    MainWindow window{{}};
};

TEST_F(MainWindowTest, opens_as_the_main_window_with_its_size_title_and_frame) {
    EXPECT_EQ(window.objectName(), QStringLiteral("main"));
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Tavorin"));
    EXPECT_EQ(window.size(), QSize(1280, 824));
    // Zero and QWIDGETSIZE_MAX are Qt's defaults and mean that no size limit is set.
    EXPECT_EQ(window.minimumSize(), QSize(0, 0));
    EXPECT_EQ(window.maximumSize(), QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX));
    const Qt::WindowFlags flags = window.windowHandle()->flags();
    EXPECT_FALSE(flags.testFlag(Qt::FramelessWindowHint));
    EXPECT_FALSE(flags.testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_FALSE(window.isMaximized());
    EXPECT_FALSE(window.isFullScreen());
    // The window's icon and the embedded resource are checked separately.
    EXPECT_TRUE(window.windowIcon().availableSizes().contains(QSize(32, 32)));
    const QImage icon(QStringLiteral(":/app/icon-32.png"));
    EXPECT_EQ(icon.size(), QSize(32, 32));
    EXPECT_TRUE(icon.hasAlphaChannel());

    window.resize(1500, 900);
    // The window system may apply a resize later, so the size is polled.
    EXPECT_TRUE(waitUntil([&] { return window.size() == QSize(1500, 900); }));
    window.showMaximized();
    window.showMinimized();
    window.showNormal();
}

TEST_F(MainWindowTest, zoom_keys_and_ctrl_wheel_change_nothing) {
    const QSize size = window.size();
    const QFont font = window.app()->font();
    // Key_Equal is included because plus shares its key on many layouts, so Ctrl with that key is
    // a usual zoom-in shortcut.
    for (int key : {Qt::Key_Plus, Qt::Key_Minus, Qt::Key_0, Qt::Key_Equal})
        QTest::keyClick(window.app(), Qt::Key(key), Qt::ControlModifier);
    const QPointF centre = QPointF(window.app()->rect().center());
    // An angle delta of 120 is one notch of a common mouse wheel.
    QWheelEvent wheel(centre, window.app()->mapToGlobal(centre), {}, {0, 120}, Qt::NoButton, Qt::ControlModifier,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(window.app(), &wheel);
    QCoreApplication::processEvents();
    EXPECT_EQ(window.size(), size);
    EXPECT_EQ(window.app()->font(), font);
}

TEST_F(MainWindowTest, a_file_dropped_on_the_window_is_not_taken) {
    EXPECT_FALSE(window.acceptDrops());
    QMimeData mime;
    mime.setUrls({QUrl::fromLocalFile(QStringLiteral("/tmp/a.dcm"))});
    QDragEnterEvent enter(QPoint(100, 100), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    // Sent straight to the window, without a real drag, so the test sees the window's own
    // response.
    QApplication::sendEvent(&window, &enter);
    EXPECT_FALSE(enter.isAccepted());
}

TEST_F(MainWindowTest, a_right_click_opens_no_context_menu) {
    // A text field would otherwise open its own edit menu.
    auto *field = new QLineEdit(window.app());
    field->setGeometry(10, 10, 200, 30);
    field->show();
    // A line edit's menu pops up inside the delivery of the event, so it would show at once.
    // Clicked through the window, as the window system does, so Qt makes the context menu event.
    QTest::mouseClick(field->window()->windowHandle(), Qt::RightButton, {}, field->mapTo(field->window(), QPoint(20, 10)));
    EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
    // The menu key reaches the field by a second path, without a mouse click, and must be blocked
    // as well.
    QContextMenuEvent keyboardMenu(QContextMenuEvent::Keyboard, QPoint(20, 10), field->mapToGlobal(QPoint(20, 10)));
    QApplication::sendEvent(field, &keyboardMenu);
    EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
}

} // namespace
