// The series panel on the running viewer, driven by mouse events through its window: importing
// files and folders from its menu with Qt's own file dialog, the labels of series and studies
// that lack their texts, objects without images, a 1 x 1 layout keeping the chosen viewport, and
// the study search typed into in the window, where letters and arrows are also shortcuts, and a
// double click on a series the prefetch has not reached yet.
#include "displaysets/DisplaySetService.h"
#include "host/Composition.h"
#include "host/MainWindow.h"
#include "i18n/Localisation.h"
#include "imaging/ViewportGridService.h"
#include "store/DicomStore.h"
#include "support/DicomFixture.h"
#include "support/TestSupport.h"
#include "toolkit/loading/RequestPool.h"
#include "toolkit/rendering/StackViewport.h"
#include "toolservices/ToolbarService.h"
#include "ui/App.h"
#include "ui/DialogService.h"
#include "ui/kit/Toasts.h"
#include "ui/series/SeriesPanel.h"
#include "ui/tabbar/TabBar.h"
#include "ui/tabbar/TabBarButtons.h"
#include "ui/viewing/StackView.h"

#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QPromise>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <QCoroFuture>

#include <gtest/gtest.h>

#include <memory>

using namespace tavorin;
using namespace tavorin::test;

namespace {

// A CT image of its own series (and study, when given) without the optional texts.
QByteArray bareImage(const QByteArray &series, const QByteArray &study = "1.2.3") {
    // The object's own UID is the series UID with ".1" added, so bareImage("1.9.1") holds object
    // 1.9.1.1. A test that needs two images must pass two series UIDs, since a second call with
    // the same one repeats the object UID.
    DicomFixture f;
    f.set(0x0020, 0x000D, study).set(0x0020, 0x000E, series).set(0x0008, 0x0018, series + ".1");
    return f.bytes();
}

// Missing parent folders are made first, so a path such as DICOM/ST1/SE2/IM2 can be written in one
// call. The ASSERT needs a void function and leaves only this helper: the calling test runs on
// after a failure.
void writeFile(const QString &path, const QByteArray &bytes) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// Writes the widget's picture to $TAVORIN_SHOTS/<name>.png when that folder is given.
void shoot(QWidget *w, const QString &name) {
    // An unset variable reads as an empty string, and then no picture is taken, so the tests don't
    // depend on the folder. mkpath also succeeds when the folder already exists.
    const QString folder = qEnvironmentVariable("TAVORIN_SHOTS");
    if (!folder.isEmpty() && QDir().mkpath(folder))
        w->grab().save(QDir(folder).filePath(name + QStringLiteral(".png")));
}

// Holds the prefetch: requests that take every place of its queue until this goes, so that what
// the viewer prefetches waits behind them.
class PrefetchHold {
public:
    // One request is added for each simultaneous place of the prefetch type, and all of them wait
    // on the same future. Construct this before the viewer starts, or its own prefetch requests
    // could take places first.
    PrefetchHold() {
        m_release.start();
        toolkit::RequestPool &pool = toolkit::RequestPool::shared();
        for (int i = 0; i < pool.maxSimultaneousRequests(toolkit::RequestType::Prefetch); ++i)
            pool.addRequest([done = m_release.future()]() -> QCoro::Task<> {
                // The future is passed as a parameter because a coroutine keeps its parameters in
                // its own frame, while captures stay in the lambda object. The task can therefore
                // still use it after the request's lambda is gone.
                return [](QFuture<void> done) -> QCoro::Task<> { co_await done; }(done);
            }, toolkit::RequestType::Prefetch, QStringLiteral("hold"), std::numeric_limits<int>::min());
    }
    // Finishing the promise completes the future that every held request awaits, so one call frees
    // all the places together.
    ~PrefetchHold() { m_release.finish(); }

private:
    // The futures handed out share this promise's state, so it has to live for as long as the
    // prefetch is to be held.
    QPromise<void> m_release;
};

// A test first puts its objects in the store or its files on disk, then calls start(), and only
// then uses window or panel. The clicks go through the main window where they can, so that Qt
// itself decides which widget receives them.
class SeriesPanelWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The tests compare English texts, and the locale belongs to a shared service, so it is
        // set anew before each test.
        Localisation::shared().setLocale("en");
        // Each test has a main window of its own. By default Qt quits the application when the
        // last window closes, which would reach into the tests that follow.
        QApplication::setQuitOnLastWindowClosed(false);
        QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs); // Qt's own dialog, to drive
        // The store is ready before any window exists, so a test can add objects ahead of start()
        // and find them listed when the viewer comes up.
        blockOn(DicomStore::shared().init());
    }

    // The steps depend on each other: the native window handle that takes the event filter is
    // there once the window is shown, and the panel can be looked up only after the application
    // has built its interface, which gets up to 15 seconds.
    void start() {
        window = std::make_unique<MainWindow>(servicesInStartupOrder());
        window->resize(1600, 1000);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        window->windowHandle()->installEventFilter(&realPointer);
        window->app()->start();
        ASSERT_TRUE(waitUntil([&] { return window->findChild<SeriesPanel *>() && window->findChild<TabBar *>(); }, 15000));
        panel = window->findChild<SeriesPanel *>();
        blockOn(DisplaySetService::shared().refreshDataAndWait()); // what the test stored before
        // Gives the pointer a known starting place, so that hovering does not depend on where the
        // previous test left it.
        QTest::mouseMove(window->windowHandle(), QPoint(800, 600));
    }

    // `at` is in the widget's own coordinates and is mapped to the window's, so w must be a
    // descendant of the window. The event goes to the native window: if something covers w at that
    // point, the covering widget gets the click.
    void click(QWidget *w, QPoint at) { QTest::mouseClick(window->windowHandle(), Qt::LeftButton, {}, w->mapTo(window.get(), at)); }
    void click(QWidget *w) { click(w, w->rect().center()); }

    // Opens the import menu with a click on its icon and chooses the entry.
    void chooseImport(const char *entry) {
        // Once nothing covers the icon: the import overlay of a batch just ended may still be
        // on its way out, taking clicks.
        QWidget *icon = panel->findChild<QWidget *>("importIcon");
        ASSERT_TRUE(waitUntil([&] { return QApplication::widgetAt(icon->mapToGlobal(icon->rect().center())) == icon; }));
        click(icon);
        auto *menu = panel->findChild<QMenu *>("importMenu");
        ASSERT_TRUE(waitUntil([&] { return menu->isVisible(); }));
        shoot(menu, QStringLiteral("import-menu"));
        // The entry is looked up by its object name, not its visible text, so the search does not
        // depend on the language.
        auto *action = menu->findChild<QAction *>(QLatin1String(entry));
        ASSERT_NE(action, nullptr) << entry;
        // A menu is a popup with a window of its own, so the click goes to the menu directly, at
        // the action's place in menu coordinates.
        QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(action).center());
    }

    // Null when no modal widget is open, when it is not a Qt file dialog, or when it has another
    // name. That makes the call usable as a wait condition while the dialog is still opening.
    static QFileDialog *dialogNamed(const char *name) {
        auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
        return dialog && dialog->objectName() == QLatin1String(name) ? dialog : nullptr;
    }

    // Puts the path in the dialog's name field (as pasted: typed keys would open its completer)
    // and presses its accept button.
    void enterInDialog(QFileDialog *dialog, const QString &path) {
        // fileNameEdit and buttonBox are object names inside Qt's own file dialog; a native dialog
        // has no such children. This is why SetUp turns native dialogs off.
        auto *name = dialog->findChild<QLineEdit *>("fileNameEdit");
        ASSERT_NE(name, nullptr);
        name->setText(path);
        // What accepting does depends on the dialog's mode: given a folder's path, the file picker
        // moves into that folder and stays open, while the folder picker returns it as the choice.
        QPushButton *accept = dialog->findChild<QDialogButtonBox *>("buttonBox")->button(QDialogButtonBox::Open);
        ASSERT_NE(accept, nullptr);
        ASSERT_TRUE(waitUntil([&] { return accept->isEnabled(); }));
        QTest::mouseClick(accept, Qt::LeftButton);
    }

    // The cell is searched for on each call, so the answer follows the panel as it is rebuilt. It
    // is null while the series is not listed, and also when its study is collapsed, because a
    // collapsed study has no cells.
    SeriesCell *cellOf(const QString &seriesUid) const {
        for (StudyCell *study : panel->studyCells())
            for (SeriesCell *cell : study->cells())
                if (cell->series()->SeriesInstanceUID == seriesUid)
                    return cell;
        return nullptr;
    }
    // The study cell that holds the series' cell.
    StudyCell *studyOf(const QString &seriesUid) const { return qobject_cast<StudyCell *>(cellOf(seriesUid)->parentWidget()); }
    // The label must exist under w, as its text is read straight away.
    static QString textOf(QWidget *w, const char *label) { return w->findChild<QLabel *>(QLatin1String(label))->text(); }

    // Members are destroyed in reverse order, so the window goes before this filter and the sink,
    // which therefore outlive everything that may still report to them.
    IgnoreRealPointer realPointer;
    RecordingSink sink;
    std::unique_ptr<MainWindow> window;
    // Owned by the window and valid only after start() has found it.
    SeriesPanel *panel = nullptr;
};

TEST_F(SeriesPanelWindowTest, the_file_dialog_shows_files_without_an_extension_at_first_and_imports_them) {
    QTemporaryDir disc;
    writeFile(disc.filePath("IM000001"), bareImage("1.9.1"));
    start();
    // A spy records only what is emitted after its construction, so it is set up before the import
    // begins.
    QSignalSpy batches(&DialogService::shared(), &DialogService::importBatchFinished);

    chooseImport("leftPanel.importFiles");
    ASSERT_TRUE(waitUntil([] { return dialogNamed("filePicker") != nullptr; }));
    QFileDialog *dialog = dialogNamed("filePicker");
    EXPECT_TRUE(dialog->selectedNameFilter().contains("(*)")) << dialog->selectedNameFilter().toStdString();
    EXPECT_TRUE(dialog->nameFilters().join(";").contains("*.dcm")); // still there to choose
    enterInDialog(dialog, disc.path()); // opens the folder
    auto *list = dialog->findChild<QListView *>("listView");
    // Filled in by the wait below: Qt's file model reads a folder in the background, so the row
    // may appear some time after the folder has been entered. While there is no match, value(0)
    // gives an invalid index and the wait goes on.
    QModelIndex shown;
    ASSERT_TRUE(waitUntil([&] {
        const QModelIndexList found = list->model()->match(list->model()->index(0, 0, list->rootIndex()), Qt::DisplayRole,
                                                          "IM000001", 1, Qt::MatchExactly);
        shown = found.value(0);
        return shown.isValid();
    })) << "the file without an extension is not listed";
    // visualRect is in the coordinates of the list's viewport, which is why both clicks below go
    // to viewport() and not to the list.
    const QPoint at = list->visualRect(shown).center();
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, at);
    QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, at);
    ASSERT_TRUE(waitUntil([&] { return batches.size() == 1; }));
    EXPECT_EQ(batches.first().at(0).toInt(), 1);
    EXPECT_TRUE(batches.first().at(1).toStringList().isEmpty());
    EXPECT_TRUE(waitUntil([&] { return cellOf("1.9.1") != nullptr; }));
}

TEST_F(SeriesPanelWindowTest, a_folder_is_imported_with_every_file_under_it_and_a_file_that_is_not_dicom_is_named) {
    QTemporaryDir disc;
    writeFile(disc.filePath("DICOM/ST1/IM1"), bareImage("1.9.2"));
    writeFile(disc.filePath("DICOM/ST1/SE2/IM2"), bareImage("1.9.3"));
    writeFile(disc.filePath("README"), "Insert the disc and start the viewer.");
    writeFile(disc.filePath("DICOM/.DS_Store"), "junk the picker never hands over");
    QTemporaryDir empty;
    // Folders nested in folders, but no file at any depth: the search has to go all the way down
    // and still come back with nothing.
    QDir(empty.path()).mkpath("nothing/here");
    start();
    QSignalSpy batches(&DialogService::shared(), &DialogService::importBatchFinished);

    chooseImport("leftPanel.importFolder");
    ASSERT_TRUE(waitUntil([] { return dialogNamed("folderPicker") != nullptr; }));
    QFileDialog *dialog = dialogNamed("folderPicker");
    EXPECT_EQ(dialog->fileMode(), QFileDialog::Directory);
    enterInDialog(dialog, disc.path());
    ASSERT_TRUE(waitUntil([&] { return batches.size() == 1; }));
    // The count covers the files handed over, the failed one included: IM1, IM2 and README make 3,
    // and .DS_Store is left out. The failures then list README alone.
    EXPECT_EQ(batches.first().at(0).toInt(), 3);
    const QStringList failures = batches.first().at(1).toStringList();
    ASSERT_EQ(failures.size(), 1);
    EXPECT_TRUE(failures.first().startsWith("README: ")) << failures.first().toStdString();
    ASSERT_EQ(sink.toasts.size(), 1);
    EXPECT_TRUE(sink.toasts.first().contains("README")) << sink.toasts.first().toStdString();
    EXPECT_TRUE(waitUntil([&] { return cellOf("1.9.2") && cellOf("1.9.3"); }));
    EXPECT_FALSE(DialogService::shared().importOverlayShown());

    // A folder without files: said, and the overlay goes.
    chooseImport("leftPanel.importFolder");
    ASSERT_TRUE(waitUntil([] { return dialogNamed("folderPicker") != nullptr; }));
    enterInDialog(dialogNamed("folderPicker"), empty.path());
    // Reads the toasts on screen and returns the text of the first warning, or an empty string
    // while there is none, which the wait takes as not yet.
    const auto warning = [] {
        for (Toast *toast : DialogService::shared().toasts()->toasts())
            if (toast->kind() == Toast::Kind::Warning)
                return toast->text();
        return QString();
    };
    ASSERT_TRUE(waitUntil([&] { return !warning().isEmpty(); }));
    EXPECT_EQ(warning(), QStringLiteral("No files were found in the folder %1.").arg(QDir::toNativeSeparators(empty.path())));
    EXPECT_FALSE(DialogService::shared().importOverlayShown());
    // Still the one batch from the first folder: an empty folder ends in a warning and does not
    // count as a finished batch.
    EXPECT_EQ(batches.size(), 1);
}

// Two studies without a description show the two steps of the title's fallback: 1.7 has the date
// 20240131 and is titled 2024-01-31, while 1.8 has only the placeholder left.
TEST_F(SeriesPanelWindowTest, missing_texts_read_as_a_dash_the_study_date_or_unnamed_study) {
    blockOn(DicomStore::shared().addDicomBinary(bareImage("1.8.1", "1.8")));
    DicomFixture dated;
    dated.set(0x0020, 0x000D, "1.7").set(0x0020, 0x000E, "1.7.1").set(0x0008, 0x0018, "1.7.1.1");
    dated.set(0x0008, 0x0020, "20240131").set(0x0020, 0x0011, "4").set(0x0008, 0x103E, "Axial");
    blockOn(DicomStore::shared().addDicomBinary(dated.bytes()));
    start();
    ASSERT_TRUE(waitUntil([&] { return cellOf("1.8.1") && cellOf("1.7.1"); }, 10000));
    shoot(panel, QStringLiteral("series-panel-labels"));

    EXPECT_EQ(textOf(cellOf("1.8.1"), "seriesNumber"), "S:-");
    EXPECT_EQ(textOf(cellOf("1.8.1"), "description"), "-");
    EXPECT_EQ(textOf(studyOf("1.8.1"), "studyTitle"), "Unnamed study");
    EXPECT_EQ(textOf(cellOf("1.7.1"), "seriesNumber"), "S:4");
    EXPECT_EQ(textOf(cellOf("1.7.1"), "description"), "Axial");
    EXPECT_EQ(textOf(studyOf("1.7.1"), "studyTitle"), "2024-01-31");
    // isHidden is true only for a widget that was itself hidden, whereas a failed isVisible could
    // also come from a hidden parent.
    EXPECT_TRUE(studyOf("1.7.1")->findChild<QLabel *>("studyTime")->isHidden()); // no time: no blank line

    // The placeholder is compared right after the switch, with no wait and no new reading of the
    // store, so the panel must retranslate its labels as part of the change.
    Localisation::shared().setLocale("ja");
    EXPECT_EQ(textOf(studyOf("1.8.1"), "studyTitle"), "名前のない検査");
    Localisation::shared().setLocale("en");
}

TEST_F(SeriesPanelWindowTest, a_segmentation_is_listed_as_an_object_without_images) {
    DicomFixture seg;
    // The SOP class is the DICOM standard's Segmentation Storage. Unlike the structured report of
    // the deletion tests, this fixture keeps its pixel data and image size, so the cell's look
    // must follow from the kind of object and not from absent pixels.
    seg.set(0x0008, 0x0016, "1.2.840.10008.5.1.4.1.1.66.4").set(0x0008, 0x0060, "SEG");
    seg.set(0x0020, 0x000E, "1.6.9").set(0x0008, 0x0018, "1.6.9.1");
    blockOn(DicomStore::shared().addDicomBinary(seg.bytes()));
    blockOn(DicomStore::shared().addDicomBinary(bareImage("1.6.1")));
    start();
    ASSERT_TRUE(waitUntil([&] { return cellOf("1.6.9") && cellOf("1.6.1"); }, 10000));
    SeriesCell *cell = cellOf("1.6.9");
    EXPECT_FALSE(cell->series()->hasImages());
    EXPECT_EQ(cell->property("look").toString(), "withoutImages");
    shoot(panel, QStringLiteral("series-panel-segmentation"));
    // The image series beside it caches and shows; the segmentation never holds a viewport.
    EXPECT_TRUE(waitUntil([&] { return cellOf("1.6.1")->series()->cachedDone(); }));
    QTest::mouseDClick(window->windowHandle(), Qt::LeftButton, {}, cell->mapTo(window.get(), cell->rect().center()));
    // The whole list is compared, so an additional toast or a different text does not pass.
    EXPECT_TRUE(waitUntil([&] { return sink.toasts == QStringList{"This series has no images to show."}; }))
        << sink.toasts.join('\n').toStdString();
}

TEST_F(SeriesPanelWindowTest, one_by_one_keeps_what_the_selected_viewport_shows) {
    for (const QByteArray &file : axialSeries("1.5.1", "1.5.0", spaced(4, 0, -5)) + axialSeries("1.5.2", "1.5.0", spaced(6, 0, -5)))
        blockOn(DicomStore::shared().addDicomBinary(file));
    start();
    TabBar *bar = window->findChild<TabBar *>();
    LayoutPicker *picker = bar->layoutButton()->picker();
    // Null until the viewport holds a picture, so the same helper serves as a wait condition and
    // as access to the viewport. The cast relies on the default layout's items being stack
    // viewports.
    const auto shown = [](const char *viewportId) -> toolkit::StackViewport * {
        auto *item = static_cast<StackViewportItem *>(ViewportGridService::shared().getViewport(viewportId).get());
        return item->stackViewport() && item->stackViewport()->currentImage() ? item->stackViewport() : nullptr;
    };
    const auto viewOf = [&](const char *viewportId) -> StackView * {
        for (StackView *view : window->findChildren<StackView *>())
            if (view->item()->id() == QLatin1String(viewportId))
                return view;
        return nullptr;
    };
    click(bar->layoutButton());
    // The picker's cells and the viewport ids both count row, then column, from 1: cell (1, 2)
    // gives one row of two viewports, default-1-1 and default-1-2.
    click(picker, LayoutPicker::cellRect(1, 2).center());
    ASSERT_TRUE(waitUntil([&] { return shown("default-1-1") && shown("default-1-2") && viewOf("default-1-2"); }, 10000));
    auto *second = static_cast<StackViewportItem *>(ViewportGridService::shared().getViewport("default-1-2").get());
    const QString chosen = second->series->id;
    // With the same series in both viewports, a layout that simply kept the first one would pass
    // as well.
    ASSERT_NE(static_cast<StackViewportItem *>(ViewportGridService::shared().getViewport("default-1-1").get())->series->id, chosen);

    click(viewOf("default-1-2")->canvas()); // selects it and gives it the keyboard
    ASSERT_EQ(ViewportGridService::shared().selectedViewport().get(), second);
    // Moves from the first image to the second, index 0 to 1. Otherwise a series loaded afresh
    // from its start could not be told from one that kept its place.
    QTest::keyClick(window->windowHandle(), Qt::Key_Down);
    ASSERT_TRUE(waitUntil([&] { return shown("default-1-2")->currentImageIdIndex() == 1; }));
    // Copied before the layout shrinks, because default-1-2 is not part of a 1 x 1 grid and
    // `second` should not be used after that.
    const QString image = *second->currentImageId();

    click(bar->layoutButton());
    click(picker, LayoutPicker::cellRect(1, 1).center());
    ASSERT_EQ(ViewportGridService::shared().currentGrid(ViewportMode::Default), (ViewportGridCell{1, 1}));
    auto *first = static_cast<StackViewportItem *>(ViewportGridService::shared().getViewport("default-1-1").get());
    EXPECT_EQ(ViewportGridService::shared().selectedViewport().get(), first);
    // Series and image are awaited together, since the series can be set on the viewport before
    // its picture has arrived.
    EXPECT_TRUE(waitUntil([&] { return first->series && first->series->id == chosen && shown("default-1-1") &&
                                       first->currentImageId() == image; }, 10000))
        << "the single viewport shows " << (first->series ? first->series->id.toStdString() : "nothing");
    EXPECT_EQ(DisplaySetService::shared().selectedDisplaySetId(), chosen);
    EXPECT_TRUE(sink.toasts.isEmpty()) << sink.toasts.join('\n').toStdString();
}

TEST_F(SeriesPanelWindowTest, the_search_field_and_the_order_box_take_their_keys_before_the_shortcuts) {
    for (const auto &[study, name] : {std::pair<QByteArray, QByteArray>{"1.5", "DOE^JANE"}, {"1.6", "ROE^RICH"}}) {
        DicomFixture f;
        f.set(0x0020, 0x000D, study).set(0x0020, 0x000E, study + ".1").set(0x0008, 0x0018, study + ".1.1");
        f.set(0x0010, 0x0010, name).set(0x0008, 0x0020, study == "1.5" ? "20200101" : "20230101");
        blockOn(DicomStore::shared().addDicomBinary(f.bytes()));
    }
    start();
    // Remembered so that the check after typing can show that the letter E went into the field and
    // did not change the tool.
    const QString tool = ToolbarService::shared().selectedAnnotationButton()->key;
    auto *field = panel->findChild<QLineEdit *>("studySearch");
    click(field);
    ASSERT_EQ(window->focusWidget(), field);
    // The keys go to the native window and not straight to the field, so they pass through the
    // shortcut handling they are meant to get past. Without Shift they arrive as small letters,
    // and "roe" still finds ROE^RICH.
    for (Qt::Key k : {Qt::Key_R, Qt::Key_O, Qt::Key_E}) // R resets, E is a tool
        QTest::keyClick(window->windowHandle(), k);
    EXPECT_EQ(field->text(), "roe");
    ASSERT_EQ(panel->studyCells().size(), 1);
    EXPECT_EQ(panel->studyCells().first()->study()->StudyInstanceUID, "1.6");
    EXPECT_EQ(textOf(panel, "studyCount"), "1 of 2 studies");
    EXPECT_EQ(ToolbarService::shared().selectedAnnotationButton()->key, tool);
    for (int i = 0; i < 3; ++i)
        QTest::keyClick(window->windowHandle(), Qt::Key_Backspace);
    ASSERT_EQ(panel->studyCells().size(), 2);

    auto *order = panel->findChild<QComboBox *>("studyOrder");
    order->setFocus();
    ASSERT_EQ(window->focusWidget(), order);
    // The box goes from index 0 to 1 and the order turns round: study 1.6 of 2023 now comes before
    // 1.5 of 2020.
    QTest::keyClick(window->windowHandle(), Qt::Key_Down); // newest first
    EXPECT_EQ(order->currentIndex(), 1);
    EXPECT_EQ(panel->studyCells().first()->study()->StudyInstanceUID, "1.6");
    shoot(panel, QStringLiteral("study-search"));
}

} // namespace

TEST_F(SeriesPanelWindowTest, a_double_click_on_a_series_still_caching_opens_it_at_once) {
    for (const QByteArray &file : axialSeries("1.6.1", "1.6.0", spaced(4, 0, -5)) + axialSeries("1.6.2", "1.6.0", spaced(4, 0, -5)))
        blockOn(DicomStore::shared().addDicomBinary(file));
    // Created before start() so that it has the places first. As a local it is destroyed when the
    // test body ends, so the held requests are released while the fixture's window still exists.
    const PrefetchHold hold;
    start();
    auto *item = static_cast<StackViewportItem *>(ViewportGridService::shared().getViewport("default-1-1").get());
    // The first picture arrives even though the prefetch is held, so the viewport's own loading
    // does not wait in that queue.
    ASSERT_TRUE(waitUntil([&] { return item->series && item->stackViewport() && item->stackViewport()->currentImage(); }, 10000));
    // The test does not assume which of the two series the viewer opens first; it takes whichever
    // is not on screen.
    const QString other = item->series->SeriesInstanceUID == "1.6.1" ? "1.6.2" : "1.6.1";
    SeriesCell *cell = cellOf(other);
    ASSERT_NE(cell, nullptr);
    ASSERT_FALSE(cell->series()->cachedDone());
    // Together with the check above this proves the starting point: the series is not cached, and
    // requests really are queued behind the hold.
    ASSERT_GT(toolkit::RequestPool::shared().queued(toolkit::RequestType::Prefetch), 0); // the prefetch waits

    QTest::mouseDClick(window->windowHandle(), Qt::LeftButton, {}, cell->mapTo(window.get(), cell->rect().center()));
    EXPECT_TRUE(waitUntil([&] {
        // The new series alone is not enough, as the old picture could still be showing; the
        // current image must also be one of the new series' own.
        return item->series && item->series->SeriesInstanceUID == other && item->stackViewport() &&
               item->stackViewport()->currentImage() && cell->series()->imageIdList.contains(*item->currentImageId());
    }, 10000)) << "the viewport shows " << (item->series ? item->series->id.toStdString() : "nothing");
    EXPECT_EQ(DisplaySetService::shared().selectedDisplaySetId(), cell->series()->id);
    // The hold is still in place here, so an opening that waited for the caching to finish would
    // have run into the 10 second limit above.
    EXPECT_FALSE(cell->series()->cachedDone()); // opened while its caching still runs
    EXPECT_TRUE(sink.toasts.isEmpty()) << sink.toasts.join('\n').toStdString();
}
