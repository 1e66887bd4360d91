// A stack view: the slider follows the image and jumps the viewport; the colour-map list applies.
#include "app/Async.h"
#include "displaysets/DisplaySetService.h"
#include "imaging/ImagingEngineService.h"
#include "imaging/ViewportGridService.h"
#include "store/DicomStore.h"
#include "support/DicomFixture.h"
#include "support/TestSupport.h"
#include "toolkit/rendering/StackViewport.h"
#include "i18n/Localisation.h"
#include "imaging/ObservableValue.h"
#include "ui/viewing/StackView.h"
#include "host/Composition.h"
#include "host/MainWindow.h"
#include "ui/App.h"
#include "ui/main/MainScreen.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QtTest/qtestspontaneevent.h>
#include <QToolButton>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <memory>

using namespace tavorin;
using namespace tavorin::test;

namespace {

// Stores the fixture's file and shows the first viewport at `size` until its image is up.
std::unique_ptr<StackView> showStored(const DicomFixture &f, QSize size) {
    blockOn(ImagingEngineService::shared().init());
    blockOn(ViewportGridService::shared().init());
    blockOn(DicomStore::shared().init());
    blockOn(DicomStore::shared().addDicomBinary(f.bytes()));
    blockOn(DisplaySetService::shared().refreshDataAndWait());
    auto view = std::make_unique<StackView>(ViewportGridService::shared().getViewport("default-1-1"));
    view->resize(size);
    view->show();
    auto *item = static_cast<StackViewportItem *>(view->item().get());
    EXPECT_TRUE(waitUntil([&] { return item->stackViewport() && item->stackViewport()->currentImage(); }));
    return view;
}

// Two series of one frame of reference, 5 and 2.5 mm apart, side by side: with the link on (as at
// start) the slider of one view brings the other to the same position.
TEST(StackViewTest, views_of_one_frame_of_reference_scroll_together) {
    blockOn(ImagingEngineService::shared().init());
    blockOn(ViewportGridService::shared().init());
    blockOn(DicomStore::shared().init());
    for (const QByteArray &file : axialSeries("1.6.1", "1.6.0", spaced(10, 0, -5)) + axialSeries("1.6.2", "1.6.0", spaced(20, 0, -2.5)))
        blockOn(DicomStore::shared().addDicomBinary(file));
    blockOn(DisplaySetService::shared().refreshDataAndWait());
    ViewportGridService &grid = ViewportGridService::shared();
    grid.updateGrid({1, 2});
    StackView left(grid.getViewport("default-1-1")), right(grid.getViewport("default-1-2"));
    const auto shown = [](const StackView &view) {
        toolkit::StackViewport *v = static_cast<StackViewportItem *>(view.item().get())->stackViewport();
        return v && v->currentImage() ? v : nullptr;
    };
    ASSERT_TRUE(waitUntil([&] { return shown(left) && shown(right); }));
    ASSERT_NE(shown(left)->imageIds(), shown(right)->imageIds());
    left.slider()->setValue(9);
    const auto z = [&](const StackView &view) { return shown(view)->currentImage()->imagePositionPatient->at(2); };
    EXPECT_TRUE(waitUntil([&] { return shown(left)->currentImageIdIndex() == 8 && z(right) == z(left); }));
}

TEST(StackViewTest, the_slider_and_the_colour_map_list_drive_the_viewport) {
    DicomFixture f;
    f.frames("5", 5);
    const std::unique_ptr<StackView> shown = showStored(f, {400, 300});
    StackView &view = *shown;
    auto *item = static_cast<StackViewportItem *>(view.item().get());
    ASSERT_TRUE(item->stackViewport());
    ASSERT_TRUE(waitUntil([&] { return view.slider()->maximum() == 5; }));
    EXPECT_EQ(view.slider()->value(), 1);

    view.slider()->setValue(3); // as the user's drag does
    ASSERT_TRUE(waitUntil([&] { return item->stackViewport()->currentImageIdIndex() == 2; }));

    view.canvas()->findChild<QToolButton *>("colorMapButton")->click();
    EXPECT_TRUE(view.colorMapList()->isVisible());
    const QList<QPushButton *> entries = view.colorMapList()->findChildren<QPushButton *>();
    ASSERT_EQ(entries.size(), 12);
    EXPECT_EQ(entries.first()->text(), "Grayscale");
    EXPECT_EQ(entries.last()->text(), "Siemens");
    entries[3]->click(); // Hot Iron
    EXPECT_FALSE(view.colorMapList()->isVisible());
    EXPECT_EQ(item->stackViewport()->properties().colormap, QString("hot_iron"));
}

// A turn of the wheel at `at` (window coordinates), delivered through the window as the system's is
// (spontaneous: only then does an ignored wheel go on to the parents).
void wheel(QWidget *window, QPoint at, int notches) {
    const QPoint global = window->mapToGlobal(at);
    QWheelEvent event(at, global, QPoint(), QPoint(0, -120 * notches), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QSpontaneKeyEvent::setSpontaneous(&event);
    qApp->notify(window->windowHandle(), &event); // as sendEvent would, but keeping it spontaneous
}

// In the real window at its opening size with a 2 x 2 grid, the twelve colour maps fit in their view or
// scroll there; the wheel over the list scrolls the list, not the image beneath.
TEST(StackViewTest, the_colour_map_list_stays_in_its_view_in_a_2_x_2_grid_and_the_wheel_scrolls_the_list) {
    blockOn(DicomStore::shared().init());
    DicomFixture f;
    f.frames("8", 8);
    blockOn(DicomStore::shared().addDicomBinary(f.bytes()));
    MainWindow window(servicesInStartupOrder());
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    window.app()->start();
    ASSERT_TRUE(waitUntil([&] { return window.findChild<MainScreen *>() != nullptr; }, 15000));
    blockOn(DisplaySetService::shared().refreshDataAndWait());
    ViewportGridService::shared().updateGrid({2, 2});
    StackView *view = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        for (StackView *each : window.findChildren<StackView *>())
            if (each->item()->id() == "default-1-1" && each->isVisible())
                view = each;
        return window.findChildren<StackView *>().size() == 4 && view;
    }));
    auto *item = static_cast<StackViewportItem *>(view->item().get());
    ASSERT_TRUE(waitUntil([&] { return item->stackViewport() && item->stackViewport()->currentImage(); }));
    ASSERT_TRUE(waitUntil([&] { return view->canvas()->height() < 400; })); // the grid has settled

    QToolButton *button = view->canvas()->findChild<QToolButton *>("colorMapButton");
    QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, button->mapTo(&window, button->rect().center()));
    QWidget *list = view->colorMapList();
    ASSERT_TRUE(waitUntil([&] { return list->isVisible(); }));
    const QRect inCanvas(list->mapTo(view->canvas(), QPoint()), list->size());
    EXPECT_TRUE(view->canvas()->rect().contains(inCanvas)) << inCanvas.bottom() << " below " << view->canvas()->height();
    const QList<QPushButton *> entries = list->findChildren<QPushButton *>();
    ASSERT_EQ(entries.size(), 12);
    QPushButton *siemens = entries.last();
    ASSERT_EQ(siemens->text(), "Siemens");
    // Wholly on screen: neither the list's scrolling nor the view's edge cuts it.
    const auto shownInList = [&](QWidget *entry) { return entry->visibleRegion().boundingRect() == entry->rect(); };
    // Wheel down over the list until the last entry shows; the image stays where it was.
    const int before = item->stackViewport()->currentImageIdIndex();
    const QPoint overList = list->mapTo(&window, list->rect().center());
    for (int turn = 0; turn < 12 && !shownInList(siemens); ++turn) {
        wheel(&window, overList, 1);
        QApplication::processEvents();
    }
    EXPECT_TRUE(shownInList(siemens));
    wheel(&window, overList, 3); // at the end of the list, too
    QApplication::processEvents();
    EXPECT_EQ(item->stackViewport()->currentImageIdIndex(), before);
    if (const QString shots = qEnvironmentVariable("TAVORIN_SHOTS"); !shots.isEmpty())
        window.grab().save(QDir(shots).filePath("colour-map-list-2x2.png"));
    QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, siemens->mapTo(&window, siemens->rect().center()));
    EXPECT_TRUE(waitUntil([&] { return item->stackViewport()->properties().colormap == QString("siemens"); }));
    EXPECT_FALSE(list->isVisible());
    // The wheel over the image still scrolls it.
    wheel(&window, view->canvas()->mapTo(&window, view->canvas()->rect().center()), 1);
    EXPECT_TRUE(waitUntil([&] { return item->stackViewport()->currentImageIdIndex() != before; }));
    ViewportGridService::shared().updateGrid({1, 1});
}

// A list left open while its view shrinks (a smaller grid, a smaller window) moves and shrinks
// with the view: it stays whole inside it, by its button.
TEST(StackViewTest, an_open_colour_map_list_stays_in_its_view_when_the_view_shrinks) {
    blockOn(DicomStore::shared().init());
    DicomFixture f;
    f.frames("8", 8);
    blockOn(DicomStore::shared().addDicomBinary(f.bytes()));
    MainWindow window(servicesInStartupOrder());
    window.resize(1600, 1000);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    window.app()->start();
    ASSERT_TRUE(waitUntil([&] { return window.findChild<MainScreen *>() != nullptr; }, 15000));
    blockOn(DisplaySetService::shared().refreshDataAndWait());
    ViewportGridService::shared().updateGrid({1, 1});
    const auto shownView = [&]() -> StackView * {
        for (StackView *each : window.findChildren<StackView *>())
            if (each->item()->id() == "default-1-1" && each->isVisible())
                return each;
        return nullptr;
    };
    ASSERT_TRUE(waitUntil([&] { return shownView() && shownView()->canvas()->height() > 600; }));
    StackView *view = shownView();
    QToolButton *button = view->canvas()->findChild<QToolButton *>("colorMapButton");
    QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, button->mapTo(&window, button->rect().center()));
    QWidget *list = view->colorMapList();
    ASSERT_TRUE(waitUntil([&] { return list->isVisible(); }));

    const auto whollyInView = [&] {
        StackView *now = shownView();
        if (!now || !now->colorMapList()->isVisible())
            return false;
        QWidget *canvas = now->canvas();
        QWidget *open = now->colorMapList();
        const QRect inCanvas(open->mapTo(canvas, QPoint()), open->size());
        return canvas->rect().contains(inCanvas) && open->x() > canvas->width() / 2;
    };
    const int whole = view->canvas()->height();
    ViewportGridService::shared().updateGrid({2, 2}); // as the grid picker chooses it
    EXPECT_TRUE(waitUntil([&] { return shownView() && shownView()->canvas()->height() < whole * 0.6 && whollyInView(); }));
    const int quarter = shownView()->canvas()->height();
    window.resize(1000, 700);
    EXPECT_TRUE(waitUntil([&] { return shownView() && shownView()->canvas()->height() < quarter * 0.8 && whollyInView(); }));
    ViewportGridService::shared().updateGrid({1, 1});
}

// No text of one block or letter meets one of another (halos included), and none leaves the
// canvas; the lines of one block sit close by design.
void expectApart(const ViewportOverlayLayout &layout, QSize size) {
    QList<QList<PlacedText>> groups{layout.topLeft, layout.bottomLeft};
    for (const std::optional<PlacedText> &letter : {layout.top, layout.left})
        if (letter)
            groups << QList<PlacedText>{*letter};
    for (qsizetype g = 0; g < groups.size(); ++g)
        for (const PlacedText &a : groups[g]) {
            if (a.text.isEmpty())
                continue;
            EXPECT_TRUE(QRect(QPoint(0, 0), size).contains(a.rect)) << a.text.toStdString();
            for (qsizetype h = g + 1; h < groups.size(); ++h)
                for (const PlacedText &b : groups[h])
                    EXPECT_TRUE(b.text.isEmpty() || !a.rect.adjusted(-1, -1, 1, 1).intersects(b.rect))
                        << a.text.toStdString() << " meets " << b.text.toStdString() << " at " << size.width() << " x "
                        << size.height();
        }
}

TEST(StackViewTest, overlay_texts_give_way_in_small_viewports_and_all_show_at_ordinary_sizes) {
    Localisation::shared().setLocale("en");
    DicomFixture f;
    // Oblique, so that the letters are three wide; every read-out filled in.
    f.set(0x0020, 0x000E, "7.7").set(0x0008, 0x0018, "7.7.1").set(0x0020, 0x0011, "12").set(0x0020, 0x0013, "345");
    f.set(0x0020, 0x0037, "0.6\\0.64\\0.48\\-0.8\\0.48\\0.36").set(0x0008, 0x0021, "20240131").set(0x0008, 0x0031, "235959");
    f.set(0x0020, 0x1041, "-123.456").set(0x0018, 0x0050, "1.25");
    const std::unique_ptr<StackView> shown = showStored(f, {539, 640});
    StackView &view = *shown;
    StackCanvas *canvas = view.canvas();
    ASSERT_TRUE(waitUntil([&] { return !canvas->window->isNone() && !canvas->markers->isNone(); }));
    const auto layoutAt = [&](QSize canvasSize) {
        view.resize(canvasSize + QSize(15, 0)); // the slider strip takes 15 px
        QCoreApplication::processEvents();
        EXPECT_EQ(canvas->size(), canvasSize);
        return canvas->overlayLayout();
    };

    // A single viewport of a 1024 x 700 window, and a 2 x 2 grid of a 1920 x 1080 one.
    for (const QSize size : {QSize(524, 640), QSize(700, 500)}) {
        const ViewportOverlayLayout layout = layoutAt(size);
        ASSERT_EQ(layout.topLeft.size(), 5);
        EXPECT_EQ(layout.topLeft.first().text, "2024-01-31 23:59:59");
        EXPECT_EQ(layout.topLeft.first().rect.topLeft(), QPoint(10, 10));
        ASSERT_EQ(layout.bottomLeft.size(), 7);
        EXPECT_TRUE(layout.bottomLeft.last().text.startsWith("Window Center: ")) << layout.bottomLeft.last().text.toStdString();
        EXPECT_EQ(layout.bottomLeft.last().rect.bottom(), size.height() - 11);
        ASSERT_TRUE(layout.top && layout.left);
        EXPECT_EQ(layout.top->text.size(), 3);
        expectApart(layout, size);
    }

    // 2 x 2 and 3 x 3 grids of a 1024 x 700 window, then smaller still.
    for (const QSize size : {QSize(252, 318), QSize(163, 212), QSize(120, 90), QSize(40, 48)}) {
        const ViewportOverlayLayout layout = layoutAt(size);
        expectApart(layout, size);
        if (size.width() >= 163) { // the image number and the window stay longest
            QStringList shown;
            for (const PlacedText &t : placedTexts(layout))
                shown << t.text;
            EXPECT_TRUE(shown.contains("1 / 1")) << shown.join(" | ").toStdString();
            EXPECT_EQ(shown.filter("Window ").size(), 2) << shown.join(" | ").toStdString();
            EXPECT_TRUE(layout.top && layout.left);
        }
    }
}

} // namespace
