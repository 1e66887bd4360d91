// The import overlay keeps every click and key away from the screen below while it is shown.
#include "support/TestSupport.h"
#include "ui/DialogService.h"
#include "ui/dialogs/ImportLoading.h"
#include "ui/kit/ProgressRing.h"

#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

using namespace tavorin;
using namespace tavorin::test;

namespace {

// Clicks go to the window, not to a widget, so Qt's own hit testing decides whether the overlay or
// the button gets them.
TEST(ImportOverlayTest, covers_the_screen_takes_clicks_and_keys_and_cannot_be_cancelled) {
    QWidget host;
    host.resize(800, 600);
    auto *button = new QPushButton("below", &host);
    // Covers x 300 to 499 and y 250 to 349, so the clicks at (400, 300) land on it.
    button->setGeometry(300, 250, 200, 100);
    host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
    QSignalSpy clicks(button, &QPushButton::clicked);
    auto &dialogs = DialogService::shared();
    dialogs.setOverlayHost(&host);

    QTest::mouseClick(host.windowHandle(), Qt::LeftButton, {}, QPoint(400, 300));
    ASSERT_EQ(clicks.size(), 1); // reachable before

    dialogs.showImportLoading();
    auto *overlay = qobject_cast<ImportLoadingOverlay *>(dialogs.importOverlay());
    ASSERT_TRUE(overlay);
    EXPECT_EQ(overlay->geometry(), host.rect());
    EXPECT_EQ(overlay->content()->ring()->percent(), 0);
    QTest::mouseClick(host.windowHandle(), Qt::LeftButton, {}, QPoint(400, 300));
    QTest::keyClick(host.windowHandle(), Qt::Key_Escape);
    // Space presses a focused push button, so a key that got through would raise the click count.
    QTest::keyClick(host.windowHandle(), Qt::Key_Space);
    EXPECT_EQ(clicks.size(), 1);
    EXPECT_TRUE(dialogs.importOverlayShown());
    host.resize(1000, 700);
    // Read straight after the resize: the overlay has to follow its host without a wait.
    EXPECT_EQ(overlay->geometry(), host.rect());

    dialogs.hideImportLoading();
    EXPECT_FALSE(dialogs.importOverlayShown());
    QApplication::processEvents();
    // processEvents() leaves deferred deletions pending, so they are sent by type here, before the
    // last click.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QTest::mouseClick(host.windowHandle(), Qt::LeftButton, {}, QPoint(400, 300));
    EXPECT_EQ(clicks.size(), 2);
}

} // namespace
