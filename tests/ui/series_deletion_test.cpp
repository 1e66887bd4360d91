// What a new user met in the series panel: one gesture deletes one series and can be undone;
// series without images; a selection that left the grid; whole-image thumbnails.
#include "app/Async.h"
#include "displaysets/DisplaySetService.h"
#include "imaging/ImagingEngineService.h"
#include "imaging/StackViewportService.h"
#include "imaging/ViewportGridService.h"
#include "store/DicomStore.h"
#include "support/DicomFixture.h"
#include "support/TestSupport.h"
#include "toolkit/rendering/ImageRendering.h"
#include "ui/DialogService.h"
#include "ui/kit/Countdown.h"
#include "ui/series/SeriesPanel.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

using namespace tavorin;
using namespace tavorin::test;

namespace {


class SeriesDeletionTest : public ::testing::Test {
protected:
    void SetUp() override {
        blockOn(ImagingEngineService::shared().init());
        blockOn(ViewportGridService::shared().init());
        blockOn(DicomStore::shared().init());
        blockOn(DisplaySetService::shared().init());
        for (const QByteArray series : {"1.2.5.1", "1.2.5.2", "1.2.5.3"}) {
            DicomFixture f;
            f.set(0x0020, 0x000D, "1.2.5").set(0x0020, 0x000E, series).set(0x0008, 0x0018, series + ".1");
            f.set(0x0020, 0x0011, series.right(1));
            blockOn(DicomStore::shared().addDicomBinary(f.bytes()));
        }
        DicomFixture report; // a structured report: stored and listed, no pixels
        report.set(0x0020, 0x000D, "1.2.5").set(0x0020, 0x000E, "1.2.5.9").set(0x0008, 0x0018, "1.2.5.9.1");
        report.set(0x0008, 0x0060, "SR").set(0x0020, 0x0011, "9").withoutPixelData();
        report.remove(0x0028, 0x0010).remove(0x0028, 0x0011);
        blockOn(DicomStore::shared().addDicomBinary(report.bytes()));
        blockOn(DisplaySetService::shared().refreshDataAndWait());

        window.resize(900, 700);
        auto *row = new QHBoxLayout(&window);
        row->setContentsMargins(0, 0, 0, 0);
        panel = new SeriesPanel(&window);
        panel->setFixedWidth(300);
        row->addWidget(panel);
        row->addStretch();
        DialogService::shared().setOverlayHost(&window);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        ASSERT_TRUE(waitUntil([&] { return cells().size() == 4; }));
    }
    void TearDown() override { DialogService::shared().setOverlayHost(nullptr); }

    QList<SeriesCell *> cells() const {
        return panel->studyCells().isEmpty() ? QList<SeriesCell *>() : panel->studyCells().first()->cells();
    }
    QStringList shownSeries() const {
        QStringList ids;
        for (SeriesCell *c : cells())
            if (!c->isGhost())
                ids << c->series()->id;
        return ids;
    }
    // A point of `widget` in window coordinates, for events sent through the window as the
    // window system sends them.
    QPoint inWindow(QWidget *widget) const { return widget->mapTo(&window, widget->rect().center()); }
    QWidget *deleteIcon(int i) const { return cells().at(i)->findChild<QWidget *>("delete"); }
    static bool stored(const QString &sop) { return blockOn(DicomStore::shared().hasBinary(sop)); }
    static void cache(const SeriesPtr &s) {
        for (const QString &id : s->imageIdList)
            DisplaySetService::shared().onImageCached(id);
    }

    QWidget window;
    SeriesPanel *panel = nullptr;
};

TEST_F(SeriesDeletionTest, a_double_click_on_a_delete_icon_deletes_one_series_that_undo_puts_back) {
    ScopedManualClock clock;
    for (const SeriesPtr &s : DisplaySetService::shared().allSeriesDisplaySets())
        cache(s); // cached series open on a double click: the deleted one must not
    DisplaySetService::shared().selectDisplaySet(*cells().at(0)->series());
    ASSERT_EQ(shownSeries(), (QStringList{"1.2.5.1", "1.2.5.2", "1.2.5.3", "1.2.5.9"}));
    QTest::mouseDClick(window.windowHandle(), Qt::LeftButton, {}, inWindow(deleteIcon(1)));
    ASSERT_TRUE(waitUntil([&] { return !DialogService::shared().toasts()->toasts().isEmpty(); }));
    EXPECT_EQ(shownSeries(), (QStringList{"1.2.5.1", "1.2.5.3", "1.2.5.9"}));
    EXPECT_TRUE(panel->layoutHeld()); // the next delete icon has not slid under the pointer
    EXPECT_EQ(DisplaySetService::shared().allSeriesDisplaySets().size(), 3);
    EXPECT_EQ(DisplaySetService::shared().selectedDisplaySetId(), "1.2.5.1"); // the deleted one did not open
    EXPECT_TRUE(stored("1.2.5.2.1")); // nothing leaves the store while it can be undone

    // Undo: the series is back in its place, with its thumbnail.
    Toast *toast = DialogService::shared().toasts()->toasts().last();
    auto *undo = toast->findChild<QToolButton *>("toastAction");
    ASSERT_TRUE(undo);
    EXPECT_EQ(undo->text(), "Undo");
    QTest::mouseMove(window.windowHandle(), inWindow(panel) + QPoint(0, 200));
    ASSERT_TRUE(waitUntil([&] { return !panel->layoutHeld(); }));
    QTest::mouseClick(undo, Qt::LeftButton);
    EXPECT_EQ(shownSeries(), (QStringList{"1.2.5.1", "1.2.5.2", "1.2.5.3", "1.2.5.9"}));
    EXPECT_TRUE(waitUntil([&] { return !cells().at(1)->findChild<QLabel *>("thumbnail")->pixmap().isNull(); }));

    // A deletion that is not undone reaches the store when its toast runs out...
    QTest::qWait(QApplication::doubleClickInterval() + 20); // a new gesture, not a double click
    QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, inWindow(deleteIcon(1)));
    EXPECT_EQ(shownSeries(), (QStringList{"1.2.5.1", "1.2.5.3", "1.2.5.9"}));
    clock.advance(Toast::kLifetimeMs);
    DicomStore::shared().flush();
    EXPECT_FALSE(stored("1.2.5.2.1"));

    // ...when a new tree is read (its toast goes, with its Undo)...
    QTest::qWait(QApplication::doubleClickInterval() + 20);
    QTest::mouseMove(window.windowHandle(), inWindow(panel) + QPoint(0, 220));
    ASSERT_TRUE(waitUntil([&] { return !panel->layoutHeld(); }));
    QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, inWindow(deleteIcon(1)));
    ASSERT_EQ(DialogService::shared().toasts()->toasts().size(), 1);
    blockOn(DisplaySetService::shared().refreshDataAndWait());
    EXPECT_TRUE(DialogService::shared().toasts()->toasts().isEmpty());
    DicomStore::shared().flush();
    EXPECT_FALSE(stored("1.2.5.3.1"));

    // ...and when the program ends before either.
    QTest::qWait(QApplication::doubleClickInterval() + 20);
    QTest::mouseMove(window.windowHandle(), inWindow(panel) + QPoint(0, 240));
    ASSERT_TRUE(waitUntil([&] { return !panel->layoutHeld(); }));
    QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, inWindow(deleteIcon(0)));
    EXPECT_EQ(shownSeries(), QStringList{"1.2.5.9"});
    EXPECT_TRUE(stored("1.2.5.1.1"));
    QMetaObject::invokeMethod(qApp, "aboutToQuit", Qt::DirectConnection);
    EXPECT_FALSE(stored("1.2.5.1.1"));
}

TEST_F(SeriesDeletionTest, a_series_without_images_is_listed_as_such_and_never_opened_or_filled) {
    RecordingSink sink;
    SeriesCell *report = cells().at(3);
    EXPECT_EQ(report->series()->Modality, "SR");
    EXPECT_EQ(report->property("look").toString(), "withoutImages");
    EXPECT_FALSE(report->findChild<QWidget *>("imageCount")->isVisible());
    EXPECT_FALSE(report->findChild<QLabel *>("thumbnail")->pixmap().isNull()); // the plain icon
    QTest::mouseDClick(window.windowHandle(), Qt::LeftButton, {}, inWindow(report->findChild<QWidget *>("modality")));
    ASSERT_EQ(sink.toasts.size(), 1);
    EXPECT_EQ(sink.toasts.first(), "This series has no images to show.");
    EXPECT_NE(DisplaySetService::shared().selectedDisplaySetId(), report->series()->id);

    // Filling a 2 x 2 grid: the three image series, never the report; the fourth stays empty.
    ViewportGridService &grid = ViewportGridService::shared();
    grid.updateGrid({2, 2});
    QWidget hosts[4];
    const QList<ViewportItemPtr> items = grid.getCurrentViewportList();
    for (int i = 0; i < 4; ++i)
        StackViewportService::shared().useViewportElement(items[i], &hosts[i]);
    ASSERT_TRUE(waitUntil([&] { return items[2]->displaySet(); }));
    EXPECT_EQ(items[0]->displaySet()->id, "1.2.5.1");
    EXPECT_EQ(items[2]->displaySet()->id, "1.2.5.3");
    EXPECT_FALSE(items[3]->displaySet());
    EXPECT_FALSE(items[3]->hasEngineViewport());
}

TEST_F(SeriesDeletionTest, a_grid_that_shrinks_past_the_selected_viewport_selects_its_first) {
    ViewportGridService &grid = ViewportGridService::shared();
    grid.updateGrid({3, 3});
    grid.selectViewport(grid.getViewport("default-2-3"));
    grid.updateGrid({1, 1});
    ASSERT_EQ(grid.selectedViewport()->id(), "default-1-1");

    // A double click on a series now loads it where it can be seen.
    QWidget host;
    grid.selectedViewport()->element = &host;
    cache(cells().at(1)->series());
    cells().at(1)->refresh();
    QTest::mouseDClick(window.windowHandle(), Qt::LeftButton, {}, inWindow(cells().at(1)->findChild<QWidget *>("modality")));
    EXPECT_EQ(DisplaySetService::shared().selectedDisplaySetId(), "1.2.5.2");
    ASSERT_TRUE(waitUntil([&] { return grid.selectedViewport()->displaySet(); }));
    EXPECT_EQ(grid.selectedViewport()->displaySet()->id, "1.2.5.2");
}

TEST(ThumbnailTest, the_whole_image_is_letterboxed_into_the_square) {
    // Grey images with white bars along their left and right edges, and colour images with a
    // different colour in each corner: all of it must be in the thumbnail.
    const auto image = [](int rows, int columns, bool colour) {
        auto i = std::make_shared<toolkit::Image>();
        i->rows = rows;
        i->columns = columns;
        i->photometric = colour ? "RGB" : "MONOCHROME2";
        i->pixels = toolkit::PixelBuffer(toolkit::SampleType::UInt8, rows, columns, colour ? 3 : 1);
        quint8 *p = i->pixels.as<quint8>();
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < columns; ++x) {
                if (!colour) {
                    p[y * columns + x] = (x < columns / 16 || x >= columns - columns / 16) ? 255 : 60;
                    continue;
                }
                const bool right = x >= columns / 2, bottom = y >= rows / 2;
                quint8 *rgb = p + (y * columns + x) * 3;
                rgb[0] = right ? 255 : 0;
                rgb[1] = bottom ? 255 : 0;
                rgb[2] = right == bottom ? 255 : 0;
            }
        i->windowCenters = {127.5};
        i->windowWidths = {256};
        i->maxPixelValue = 255;
        return i;
    };
    const struct {
        int rows, columns;
        bool colour;
        QRect imageArea; // where the image must land in the 40 x 40 box
    } cases[] = {
        {64, 256, false, QRect(0, 15, 40, 10)}, // wide: bars above and below
        {256, 64, false, QRect(15, 0, 10, 40)}, // tall: bars left and right
        {60, 80, true, QRect(0, 5, 40, 30)},
        {32, 32, false, QRect(0, 0, 40, 40)},   // square: fills the box
    };
    for (const auto &c : cases) {
        const auto img = image(c.rows, c.columns, c.colour);
        const QImage rendering = toolkit::renderFitted(*img, QSize(300, 150));
        const QImage box = letterboxedThumbnail(rendering, QSizeF(c.columns, c.rows), 40);
        ASSERT_EQ(box.size(), QSize(40, 40));
        const QRect a = c.imageArea;
        const auto at = [&](int x, int y) { return QColor(box.pixel(x, y)); };
        if (a.top() > 1)
            EXPECT_EQ(at(20, 0), QColor(Qt::black)) << c.rows << "x" << c.columns;
        if (a.left() > 1)
            EXPECT_EQ(at(0, 20), QColor(Qt::black)) << c.rows << "x" << c.columns;
        // Just inside the image area's left and right edges: the white bars, or the corner colours.
        const int y = a.center().y();
        const QColor left = at(a.left() + 1, c.colour ? a.top() + 1 : y), right = at(a.right() - 1, c.colour ? a.bottom() - 1 : y);
        if (c.colour) {
            EXPECT_GT(left.blue(), 200) << "top-left corner";
            EXPECT_LT(left.red(), 60);
            EXPECT_GT(right.red(), 200) << "bottom-right corner";
            EXPECT_GT(right.green(), 200);
        } else if (a.width() >= 20) {
            EXPECT_GT(left.red(), 200) << c.rows << "x" << c.columns;
            EXPECT_GT(right.red(), 200) << c.rows << "x" << c.columns;
        } else {
            EXPECT_NE(at(a.center().x(), 0), QColor(Qt::black)) << "reaches the top";
            EXPECT_NE(at(a.center().x(), 39), QColor(Qt::black)) << "reaches the bottom";
        }
    }
}

} // namespace
