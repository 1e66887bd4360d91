// The guided tours on a real main window: the start tour on first use, its steps, keys and marks,
// the highlight following its target, and the presets tour on the first 3D view.
#include "analytics/AnalyticsService.h"
#include "app/Async.h"
#include "app/Profile.h"
#include "host/Composition.h"
#include "host/MainWindow.h"
#include "i18n/Localisation.h"
#include "ui/App.h"
#include "ui/DialogService.h"
#include "ui/TourService.h"
#include "ui/dialogs/Dialogs.h"
#include "ui/main/FoldablePanel.h"
#include "ui/main/MainScreen.h"
#include "ui/viewing/ViewportCanvas.h"
#include "ui/viewing/VolumeView.h"

#include <QApplication>
#include <QBackingStore>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QJsonObject>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

using namespace tavorin;

namespace {

class TourTest : public ::testing::Test {
protected:
    void SetUp() override {
        Localisation::shared().setLocale("en");
        QApplication::setQuitOnLastWindowClosed(false);
        // A first use: neither tour has run in this profile.
        for (const char *mark : {"start-tour", "tour-presets"})
            Profile::shared().setValue(QString::fromLatin1(mark), QString());
    }

    void TearDown() override {
        if (TourOverlay *o = TourService::shared().overlay())
            o->finish(false);
        window.reset();
        for (const char *mark : {"start-tour", "tour-presets"})
            Profile::shared().setValue(QString::fromLatin1(mark), QStringLiteral("loaded"));
    }

    // A start of the program: a main window on screen with its services started.
    void startWindow() {
        window = std::make_unique<MainWindow>(servicesInStartupOrder());
        window->resize(1280, 824);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        window->app()->start();
        ASSERT_TRUE(waitUntil([&] { return window->findChild<MainScreen *>() != nullptr; }, 15000));
    }

    static TourOverlay *overlay() { return TourService::shared().overlay(); }
    QRect rectOf(const char *anchor) const {
        QWidget *w = window->findChild<QWidget *>(QLatin1String(anchor));
        return w ? QRect(w->mapTo(window.get(), QPoint(0, 0)), w->size()) : QRect();
    }
    static QString boxText() { return overlay()->box()->findChild<QLabel *>("tour-text")->text(); }
    static void key(int k) { QTest::keyClick(overlay()->button(), Qt::Key(k)); }
    // The opening frames its target, give or take the margin.
    void expectFramed(const char *anchor) const {
        const QRect opening = overlay()->opening(), target = rectOf(anchor);
        EXPECT_TRUE(opening.contains(target.intersected(window->rect()))) << anchor;
        EXPECT_LT(opening.width() - target.width(), 20) << anchor;
    }

    std::unique_ptr<MainWindow> window;
};

TEST_F(TourTest, the_start_tour_walks_the_five_steps_once_and_never_comes_back) {
    startWindow();
    ASSERT_TRUE(waitUntil([] { return overlay() != nullptr; }, 5000));
    // The mark is written as the tour starts, before it is finished.
    EXPECT_EQ(Profile::shared().value("start-tour"), "loaded");
    EXPECT_EQ(TourService::shared().runningTour(), "start-tour");
    EXPECT_EQ(boxText(), "Sequence panel, where you can import DICOM files as sequences.");
    EXPECT_EQ(overlay()->button()->text(), "Next Step");
    expectFramed("tour-left-panel");
    // Beside the series panel, at its top.
    const QRect box = overlay()->box()->geometry(), left = rectOf("tour-left-panel");
    EXPECT_GE(box.left(), left.right());
    EXPECT_LE(std::abs(box.top() - overlay()->opening().top()), 2);

    const char *anchors[] = {"tour-middle-panel", "tour-right-panel", "tour-tab", "tour-btn-import-demo"};
    for (int step = 1; step < 5; ++step) {
        overlay()->button()->click();
        ASSERT_EQ(overlay()->currentStep(), step);
        expectFramed(anchors[step - 1]);
    }
    // The middle step stands in the middle; the tab bar's below it.
    EXPECT_EQ(overlay()->button()->text(), "Finish");
    EXPECT_GE(overlay()->box()->geometry().top(), rectOf("tour-btn-import-demo").bottom());
    // The highlighted button still takes its click (the tour stays on its step).
    const QRect demo = rectOf("tour-btn-import-demo");
    EXPECT_FALSE(overlay()->mask().contains(demo.center()));
    overlay()->button()->click();
    ASSERT_TRUE(waitUntil([] { return overlay() == nullptr; }, 2000));

    // The next start shows no tour.
    window.reset();
    startWindow();
    QTest::qWait(300);
    EXPECT_EQ(overlay(), nullptr);
}

TEST_F(TourTest, every_steps_box_stands_on_top_where_a_click_reaches_its_button_at_any_window_size) {
    for (const QSize size : {QSize(1280, 824), QSize(900, 700)}) {
        Profile::shared().setValue("start-tour", QString());
        startWindow();
        window->resize(size);
        ASSERT_TRUE(waitUntil([] { return overlay() != nullptr; }, 5000));
        for (int step = 0; step < 5; ++step) {
            ASSERT_TRUE(waitUntil([&] {
                QApplication::processEvents();
                return overlay()->currentStep() == step && overlay()->geometry().size() == window->centralWidget()->size();
            }, 2000));
            QPushButton *button = overlay()->button();
            const QPoint centre = button->mapTo(window.get(), button->rect().center());
            EXPECT_EQ(window->childAt(centre), button) << "step " << step + 1 << " at " << size.width() << " x " << size.height();
            EXPECT_TRUE(window->rect().contains(QRect(overlay()->box()->mapTo(window.get(), QPoint()), overlay()->box()->size())));
            QTest::mouseClick(window->windowHandle(), Qt::LeftButton, {}, centre);
        }
        ASSERT_TRUE(waitUntil([] { return overlay() == nullptr; }, 2000));
        window.reset();
    }
}

TEST_F(TourTest, while_the_tour_shows_the_keys_stay_in_its_box_and_a_dialog_opens_above_it) {
    startWindow();
    ASSERT_TRUE(waitUntil([] { return overlay() != nullptr; }, 5000));
    // The tab bar's letter keys and Tab do nothing under the dim.
    QSignalSpy events(&AnalyticsService::shared(), &AnalyticsService::eventSent);
    key(Qt::Key_L);
    key(Qt::Key_I);
    key(Qt::Key_Tab);
    EXPECT_EQ(window->focusWidget(), overlay()->button());
    for (const QList<QVariant> &e : events)
        EXPECT_NE(e[0].toString(), "Tool Click") << e[1].toJsonObject().value("Key").toString().toStdString();
    // A dialog opened meanwhile (help, from the tab bar's opening) takes clicks above the dim.
    DialogService::shared().showHelpDialog();
    ASSERT_TRUE(waitUntil([] { return DialogService::shared().helpDialog() && DialogService::shared().helpDialog()->isVisible(); }));
    QWidget *help = DialogService::shared().helpDialog();
    const QPoint inside = help->mapTo(window.get(), help->rect().center());
    QWidget *hit = window->childAt(inside);
    EXPECT_TRUE(hit == help || help->isAncestorOf(hit)) << (hit ? hit->metaObject()->className() : "nothing");
    DialogService::shared().helpDialog()->close();
    key(Qt::Key_Escape);
    EXPECT_TRUE(waitUntil([] { return overlay() == nullptr; }, 2000));
}

TEST_F(TourTest, keys_step_back_and_forth_and_escape_ends_the_tour_for_good) {
    startWindow();
    ASSERT_TRUE(waitUntil([] { return overlay() != nullptr; }, 5000));
    Localisation::shared().setLocale("ja"); // the texts keep the language of the start
    key(Qt::Key_Right);
    EXPECT_EQ(overlay()->currentStep(), 1);
    EXPECT_TRUE(boxText().startsWith("In the view area"));
    key(Qt::Key_Left);
    EXPECT_EQ(overlay()->currentStep(), 0);
    key(Qt::Key_Left); // nothing before the first
    EXPECT_EQ(overlay()->currentStep(), 0);
    key(Qt::Key_Right);
    key(Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([] { return overlay() == nullptr; }, 2000));
    Localisation::shared().setLocale("en");
    window.reset();
    startWindow();
    QTest::qWait(300);
    EXPECT_EQ(overlay(), nullptr);
}

TEST_F(TourTest, the_highlight_follows_its_target_through_a_fold_and_a_resize) {
    startWindow();
    ASSERT_TRUE(waitUntil([] { return overlay() != nullptr; }, 5000));
    FoldablePanel *left = window->findChild<MainScreen *>()->leftPanel();
    left->toggleFolded();
    // The fold is animated: the opening follows each width it passes, so the wait is for the
    // folded panel framed, not for the first narrow opening (on a loaded machine that one can
    // frame a width the fold passed on its way).
    ASSERT_TRUE(waitUntil([&] {
        return left->width() == FoldablePanel::kFoldedWidth &&
               overlay()->opening().width() - rectOf("tour-left-panel").width() < 20;
    }, 3000));
    expectFramed("tour-left-panel");
    left->toggleFolded();
    ASSERT_TRUE(waitUntil([&] { return overlay()->opening().width() > 200; }, 3000));
    // Step 3, the measurement panel at the right, through a narrower window: the box flips to
    // its left and stays inside.
    overlay()->button()->click();
    overlay()->button()->click();
    window->resize(1000, 700);
    ASSERT_TRUE(waitUntil([&] {
        QApplication::processEvents();
        return overlay()->geometry() == window->rect() && overlay()->opening().right() <= window->width() + 6 &&
               overlay()->opening().left() >= rectOf("tour-right-panel").left() - 7;
    }, 3000));
    expectFramed("tour-right-panel");
    EXPECT_TRUE(window->rect().contains(overlay()->box()->geometry()));
    EXPECT_LE(overlay()->box()->geometry().right(), overlay()->opening().left());
}

TEST_F(TourTest, a_step_whose_target_is_missing_stands_in_the_middle_without_an_opening) {
    auto *host = new QWidget;
    host->resize(600, 400);
    host->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(host));
    TourOverlay *o = new TourOverlay(host, {{"nowhere", "tour-not-here", TourSide::Right, "Finish"}});
    o->showStep(0);
    EXPECT_TRUE(o->opening().isEmpty());
    EXPECT_LE(std::abs(o->box()->geometry().center().x() - 300), 2);
    EXPECT_LE(std::abs(o->box()->geometry().center().y() - 200), 2);
    bool completed = false;
    QObject::connect(o, &TourOverlay::ended, [&](bool c) { completed = c; });
    o->button()->click();
    EXPECT_TRUE(completed);
    delete host;
}

// What the screen shows, against what the widgets draw when rendered afresh: the share of pixels
// that differ by more than a little.
double differingShare(const QImage &a, const QImage &b) {
    if (a.size() != b.size() || a.isNull())
        return 1.0;
    const QImage x = a.convertToFormat(QImage::Format_RGB32), y = b.convertToFormat(QImage::Format_RGB32);
    qint64 differing = 0;
    for (int row = 0; row < x.height(); ++row) {
        const auto *p = reinterpret_cast<const QRgb *>(x.constScanLine(row));
        const auto *q = reinterpret_cast<const QRgb *>(y.constScanLine(row));
        for (int col = 0; col < x.width(); ++col)
            if (std::abs(qGray(p[col]) - qGray(q[col])) > 8)
                ++differing;
    }
    return double(differing) / (double(x.width()) * x.height());
}

double meanGray(const QImage &image) {
    const QImage x = image.convertToFormat(QImage::Format_RGB32);
    double sum = 0;
    for (int row = 0; row < x.height(); ++row)
        for (int col = 0; col < x.width(); ++col)
            sum += qGray(x.pixel(col, row));
    return sum / std::max<qint64>(1, qint64(x.width()) * x.height());
}

TEST_F(TourTest, on_screen_each_steps_target_is_the_one_bright_place_and_nothing_of_the_step_before_stays) {
    startWindow();
    window->resize(1600, 1000);
    ASSERT_TRUE(waitUntil([] { return overlay() != nullptr; }, 5000));
    const QString shots = qEnvironmentVariable("TAVORIN_SHOTS");
    const char *anchors[] = {"tour-left-panel", "tour-middle-panel", "tour-right-panel", "tour-tab", "tour-btn-import-demo"};
    for (int step = 0; step < 5; ++step) {
        if (step > 0) {
            QPushButton *button = overlay()->button();
            QTest::mouseClick(window->windowHandle(), Qt::LeftButton, {}, button->mapTo(window.get(), button->rect().center()));
        }
        ASSERT_TRUE(waitUntil([&] {
            QApplication::processEvents();
            return overlay()->currentStep() == step && overlay()->geometry().size() == window->centralWidget()->size();
        }, 3000));
        // What the window sends to the screen (its buffer, whatever other windows cover) settles
        // on what a fresh rendering of it shows: no dim left in the opening, no strip or arrow of
        // the box before.
        QImage screen, drawn;
        const bool same = waitUntil([&] {
            const auto *buffer = dynamic_cast<const QImage *>(window->backingStore()->paintDevice());
            screen = buffer ? buffer->copy(window->rect()) : QImage();
            drawn = window->grab().toImage();
            return differingShare(screen, drawn) < 0.001;
        }, 3000);
        EXPECT_TRUE(same) << "step " << step + 1 << ": " << differingShare(screen, drawn) * 100 << "% of the screen is stale";
        // From step 3 on (the box stands clear of the target) the target is as bright as
        // without the tour, and the window around it darker.
        if (step >= 2) {
            const QRect at = rectOf(anchors[step]).intersected(window->rect());
            overlay()->hide();
            overlay()->box()->hide();
            const QImage undimmed = window->grab().toImage();
            overlay()->show();
            overlay()->box()->show();
            const double inside = meanGray(screen.copy(at)), bright = meanGray(undimmed.copy(at));
            EXPECT_NEAR(inside, bright, std::max(1.0, bright * 0.05)) << "step " << step + 1;
            const QRect left = rectOf("tour-left-panel");
            EXPECT_LT(meanGray(screen.copy(left)), 0.7 * meanGray(undimmed.copy(left))) << "step " << step + 1;
        }
        if (!shots.isEmpty() && step >= 2)
            window->grab().save(QDir(shots).filePath(QStringLiteral("tour-step-%1.png").arg(step + 1)));
    }
}

} // namespace
