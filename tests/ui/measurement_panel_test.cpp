// The measurement panel and the question before closing, on the running viewer: drawings made
// through the toolkit are listed by tool, rows jump to their image or delete, the report is saved
// from the panel or on the way out.
#include "app/Profile.h"
#include "displaysets/DisplaySetService.h"
#include "host/Composition.h"
#include "host/MainWindow.h"
#include "i18n/Localisation.h"
#include "imaging/ViewportGridService.h"
#include "store/DicomStore.h"
#include "support/DicomFixture.h"
#include "support/TestSupport.h"
#include "toolkit/dicom/DicomFile.h"
#include "toolkit/annotations/Annotation.h"
#include "toolservices/MeasurementService.h"
#include "ui/App.h"
#include "ui/DialogService.h"
#include "ui/Palette.h"
#include "ui/dialogs/Dialogs.h"
#include "ui/kit/PanelParts.h"
#include "ui/kit/SvgIcon.h"
#include "ui/main/FoldablePanel.h"
#include "ui/measurements/MeasurementPanel.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMouseEvent>
#include <QLabel>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

using namespace tavorin;
using namespace tavorin::test;

namespace {

// Runs the whole viewer in a real main window for each test and checks the measurement panel from
// outside. A drawing made in the toolkit's AnnotationState reaches MeasurementService, which asks
// the remark prompt, and then shows up as a MeasurementCell that the tests find by uid. The tests
// click at mapped window positions and read the result back from widgets, services and the store.
// The services are reached through shared(), outside the fixture, so SetUp sets the locale and
// prompt anew each time. Order matters: the panel must exist, the series must be stored and
// refreshed, and an image must be on screen before a test starts to draw.
class MeasurementPanelTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The tests compare English texts such as "Save Successful", and one of them switches to
        // other languages, so the locale is set before the window is built.
        Localisation::shared().setLocale("en");
        QApplication::setQuitOnLastWindowClosed(false); // a closed window ends the test, not the process
        // Every drawing is listed at once, with the remark the test chose.
        MeasurementService::shared().setRemarkPrompt([this](std::optional<QString>) -> QCoro::Task<std::optional<QString>> {
            // nextRemark is read when the prompt runs, not when it is installed, so draw() has to
            // set it before completing the drawing. The lambda holds the fixture's this, which is
            // a second reason for TearDown to replace it.
            co_return nextRemark;
        });
        window = std::make_unique<MainWindow>(servicesInStartupOrder());
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        window->app()->start();
        // The panel is polled for after start() instead of being taken at once; the raw pointer
        // fetched below stays valid only while the window lives.
        ASSERT_TRUE(waitUntil([&] { return window->findChild<MeasurementPanel *>() != nullptr; }, 15000));
        panel = window->findChild<MeasurementPanel *>();
        blockOn(DicomStore::shared().init());
        // Two series of one frame of reference: the first opens at start, the second is not shown.
        for (const QByteArray &file : axialSeries("1.2.8.1", "1.2.8.0", spaced(3, 0, -5)) + axialSeries("1.2.8.2", "1.2.8.0", spaced(2, 0, -5)))
            blockOn(DicomStore::shared().addDicomBinary(file));
        // The files went straight into the store, so this refresh is what turns them into display
        // sets. An image then appears without any click, which the next wait confirms.
        blockOn(DisplaySetService::shared().refreshDataAndWait());
        ASSERT_TRUE(waitUntil([&] { return shownImage().has_value(); }, 15000));
        // Tests draw on images 0 to 2 of the first series and 0 to 1 of the second, so the slice
        // counts given above must not shrink.
        first = DisplaySetService::shared().getDisplaySetWidthId("1.2.8.1");
        second = DisplaySetService::shared().getDisplaySetWidthId("1.2.8.2");
        ASSERT_TRUE(first && second);
    }

    void TearDown() override {
        // Nothing may hold the window open at the end.
        MeasurementService::shared().setRemarkPrompt({});
    }

    // Draws with `tool` on the image through the toolkit, as a finished drawing; waits until it
    // is listed.
    MeasurementPtr draw(const QString &tool, const QString &imageId, std::optional<QString> remark = std::nullopt) {
        // Set first, because completing the drawing below is what leads to the remark prompt.
        nextRemark = std::move(remark);
        toolkit::Annotation a;
        a.toolName = tool;
        // The same UID as the one both stored series were made with, so the drawing belongs to
        // their common frame of reference.
        a.frameOfReferenceUID = QStringLiteral("1.2.8.0");
        a.referencedImageId = imageId;
        a.points = {QPointF(1, 1), QPointF(3, 3)};
        // add() hands back the annotation with the uid that the service, the list and the store
        // are later asked for; completed() then marks the end of the drawing.
        const toolkit::AnnotationPtr added = toolkit::AnnotationState::shared().add(a);
        toolkit::AnnotationState::shared().completed(added->uid);
        const QString uid = added->uid;
        waitUntil([&] { return list()->cellOf(uid) != nullptr; });
        QTest::qWait(20); // the list lays its rows out again before anything is clicked
        return MeasurementService::shared().measurement(uid);
    }

    MeasurementGroupList *list() const { return panel->list(); }
    // The cast is static and checks nothing at run time, so it relies on default-1-1 being a stack
    // item. A missing item or one without an image gives nullopt, which is why tests compare
    // optionals.
    std::optional<QString> shownImage() const {
        const auto item = std::static_pointer_cast<StackViewportItem>(ViewportGridService::shared().getViewport("default-1-1"));
        return item ? item->currentImageId() : std::nullopt;
    }
    // Keeps the cells' order, so comparing with an expected list checks the sorting as well as the
    // content.
    QStringList uids(const QList<MeasurementCell *> &cells) const {
        QStringList out;
        for (MeasurementCell *cell : cells)
            out << cell->measurement()->uid;
        return out;
    }
    // Returns keys and values in one flat list, so a value stands directly after its key:
    // "Instance Number:", "2". isHidden() is asked rather than isVisible(), so a label counts even
    // if only an ancestor is not on screen.
    QStringList rowTexts(MeasurementCell *cell) const {
        QStringList out;
        const QList<QLabel *> labels = cell->findChildren<QLabel *>();
        for (QLabel *label : labels)
            if (!label->isHidden()) // rows of an earlier refresh wait for their deletion hidden
                out << label->text();
        return out;
    }
    // Gives the widget's centre in window coordinates, which the QTest calls on the window handle
    // expect. It is only right once the layout has settled.
    QPoint inWindow(QWidget *w) const { return w->mapTo(window.get(), w->rect().center()); }
    // The click goes to the native window and Qt picks the widget under the point, so it tests
    // what a user would hit: a widget lying on top would take it.
    void click(QWidget *w) { QTest::mouseClick(window->windowHandle(), Qt::LeftButton, {}, inWindow(w)); }
    // The colour of the cell's background, read from its pixels away from the text.
    QColor background(MeasurementCell *cell) const { return cell->grab().toImage().pixelColor(cell->width() - 2, 2); }
    // Reads the toast widgets that DialogService holds. Messages and errors are checked through
    // sink.toasts instead, so a test can tell the two apart.
    QStringList successToasts() const {
        QStringList out;
        for (Toast *toast : DialogService::shared().toasts()->toasts())
            if (toast->kind() == Toast::Kind::Success)
                out << toast->text();
        return out;
    }

    // Declared before the window, so it is destroyed after it and still stands while the window is
    // torn down.
    RecordingSink sink;
    // nullopt stands for a drawing without a remark; draw() overwrites it each time, so a remark
    // never carries over to the next drawing.
    std::optional<QString> nextRemark;
    std::unique_ptr<MainWindow> window;
    MeasurementPanel *panel = nullptr;
    SeriesPtr first, second;
};

TEST_F(MeasurementPanelTest, sections_list_each_tools_rows_newest_first_and_show_the_services_selection) {
    EXPECT_TRUE(list()->groupCells().isEmpty()); // nothing drawn: an empty list, no placeholder
    const MeasurementPtr a = draw("Length", first->imageIdList.at(0));
    const MeasurementPtr b = draw("CircleROI", first->imageIdList.at(1));
    // Index 1 is the second slice, which the row below shows as instance number 2. The series is
    // not on screen, so this also shows that listing does not depend on the viewport.
    const MeasurementPtr c = draw("Length", second->imageIdList.at(1), QStringLiteral("follow up"));
    ASSERT_TRUE(a && b && c);

    const QList<MeasurementGroupCell *> groups = list()->groupCells();
    ASSERT_EQ(groups.size(), 2);
    // The sections do not follow drawing order: Length was drawn both first and last, yet it comes
    // second, after CircleROI.
    EXPECT_EQ(groups[0]->group().groupKey, "CircleROI");
    EXPECT_EQ(groups[1]->group().groupKey, "Length");
    EXPECT_EQ(groups[1]->findChild<QLabel *>("groupName")->text(), groups[1]->group().groupName());
    EXPECT_FALSE(groups[1]->group().groupName().isEmpty());
    EXPECT_EQ(uids(groups[0]->cells()), QStringList{b->uid});
    EXPECT_EQ(uids(groups[1]->cells()), (QStringList{c->uid, a->uid})); // newest first
    // Each key with its colon, then its label; the remark row last.
    EXPECT_EQ(rowTexts(list()->cellOf(c->uid)), (QStringList{"Series Number:", "-", "Instance Number:", "2", "Remark:", "follow up"}));

    // The newest drawing is selected; selecting another through the toolkit moves the look.
    ASSERT_EQ(MeasurementService::shared().selectedMeasurement(), c);
    EXPECT_EQ(background(list()->cellOf(c->uid)), palette::cellSelected);
    EXPECT_EQ(background(list()->cellOf(a->uid)), palette::cellDefault);
    // There is no wait after this call, so the selection has to reach both cells before select()
    // returns; grab() then paints them afresh.
    toolkit::AnnotationState::shared().select(a->uid);
    EXPECT_EQ(background(list()->cellOf(a->uid)), palette::cellSelected);
    EXPECT_EQ(background(list()->cellOf(c->uid)), palette::cellDefault);
    EXPECT_TRUE(sink.toasts.isEmpty());
}

TEST_F(MeasurementPanelTest, a_section_folds_and_unfolds_newest_first_and_stays_folded_while_its_tool_has_rows) {
    const MeasurementPtr a = draw("Length", first->imageIdList.at(0));
    const MeasurementPtr b = draw("Length", first->imageIdList.at(1));
    // The pointer is kept on purpose: further down it is compared with the list's cell to show
    // that the section object survives a refresh.
    MeasurementGroupCell *lengths = list()->groupCells().first();
    click(lengths->header());
    EXPECT_TRUE(lengths->isFolded());
    // A folded section has no cells at all, so code that walks cells() sees none of its
    // measurements.
    EXPECT_TRUE(lengths->cells().isEmpty());
    EXPECT_TRUE(lengths->findChild<Caret *>()->isUp());

    // Another tool's section appears before it: this one keeps its fold.
    draw("Angle", first->imageIdList.at(2));
    // Angle takes index 0 and pushes Length from 0 to 1. A list that rebuilt its sections would
    // fail the identity check and lose the fold.
    ASSERT_EQ(list()->groupCells().size(), 2);
    EXPECT_EQ(list()->groupCells().at(1), lengths);
    EXPECT_TRUE(lengths->isFolded());

    click(lengths->header());
    EXPECT_FALSE(lengths->findChild<Caret *>()->isUp());
    EXPECT_EQ(uids(lengths->cells()), (QStringList{b->uid, a->uid}));
}

TEST_F(MeasurementPanelTest, a_click_on_a_row_selects_it_and_brings_its_image_into_the_viewport) {
    // Drawn before the other one, so it is not the selected measurement when it is clicked;
    // otherwise the selection check would hold without the click.
    const MeasurementPtr there = draw("Length", second->imageIdList.at(1));
    const MeasurementPtr here = draw("Probe", first->imageIdList.at(0));
    ASSERT_NE(shownImage(), second->imageIdList.at(1));
    click(list()->cellOf(there->uid));
    // Selection and display set are expected right after the click, while the image may load later
    // and is therefore waited for.
    EXPECT_EQ(MeasurementService::shared().selectedMeasurement(), there);
    EXPECT_EQ(toolkit::AnnotationState::shared().selectedUids(), QStringList{there->uid});
    EXPECT_EQ(DisplaySetService::shared().selectedDisplaySetId(), second->id);
    EXPECT_TRUE(waitUntil([&] { return shownImage() == second->imageIdList.at(1); }));
    EXPECT_EQ(ViewportGridService::shared().selectedViewport()->id(), "default-1-1");
    EXPECT_TRUE(sink.toasts.isEmpty());
}

TEST_F(MeasurementPanelTest, in_3d_mode_a_click_selects_the_measurement_and_its_series_then_says_it_is_not_in_the_viewport) {
    const MeasurementPtr m = draw("Length", second->imageIdList.at(1));
    // A second drawing takes the selection away from m, so the click has something to change.
    draw("Length", first->imageIdList.at(0));
    ViewportGridService::shared().setModel(ViewportMode::ThreeD);
    // Entering selects the 3D item and the series it loads; the click comes after that.
    ASSERT_TRUE(waitUntil([] {
        const ViewportItemPtr &selected = ViewportGridService::shared().selectedViewport();
        return selected && selected->mode == ViewportMode::ThreeD;
    }));
    click(list()->cellOf(m->uid));
    EXPECT_EQ(MeasurementService::shared().selectedMeasurement(), m);
    // The series is still selected although no viewport can show the slice; the toast below is the
    // only sign of the failed jump.
    EXPECT_EQ(DisplaySetService::shared().selectedDisplaySetId(), second->id);
    EXPECT_EQ(sink.toasts, QStringList{"Measurement record is not in the viewport."});
}

TEST_F(MeasurementPanelTest, a_click_on_delete_removes_the_row_without_selecting_or_jumping) {
    const MeasurementPtr other = draw("Length", first->imageIdList.at(0));
    const MeasurementPtr gone = draw("Length", second->imageIdList.at(0));
    // The drawing to be deleted was made last and is therefore selected. Moving the selection to
    // the other one means that a delete click which also reached the row would show up as a
    // changed selection.
    toolkit::AnnotationState::shared().select(other->uid);
    const std::optional<QString> before = shownImage();
    // The deleted drawing lies on the second series, so an unwanted jump would change this value
    // and the shown image.
    const std::optional<QString> selectedSet = DisplaySetService::shared().selectedDisplaySetId();

    click(list()->cellOf(gone->uid)->deleteIcon());
    EXPECT_TRUE(waitUntil([&] { return list()->cellOf(gone->uid) == nullptr; }));
    EXPECT_EQ(MeasurementService::shared().measurement(gone->uid), nullptr);
    EXPECT_EQ(toolkit::AnnotationState::shared().get(gone->uid), nullptr);
    EXPECT_EQ(MeasurementService::shared().selectedMeasurement(), other);
    // Something that must not happen cannot be waited for, so a late jump is given 100 ms to
    // appear.
    QTest::qWait(100);
    EXPECT_EQ(shownImage(), before);
    EXPECT_EQ(DisplaySetService::shared().selectedDisplaySetId(), selectedSet);
    EXPECT_TRUE(MeasurementService::shared().hasUnsavedChanges());

    // A right click, or a press dragged off the icon, deletes nothing.
    QWidget *icon = list()->cellOf(other->uid)->deleteIcon();
    QTest::mouseClick(window->windowHandle(), Qt::RightButton, {}, inWindow(icon));
    QTest::mousePress(window->windowHandle(), Qt::LeftButton, {}, inWindow(icon));
    // The release lands 40 pixels below the icon's centre, so press and release do not hit the
    // same target.
    QTest::mouseRelease(window->windowHandle(), Qt::LeftButton, {}, inWindow(icon) + QPoint(0, 40));
    QTest::qWait(50);
    EXPECT_TRUE(list()->cellOf(other->uid));
}

// The panel of a CT circle in each language, named after its statistics (the maximum in HU is
// no SUV); saved for viewing where TAVORIN_SHOTS names a folder.
TEST_F(MeasurementPanelTest, a_ct_circles_rows_are_named_in_the_chosen_language_with_no_suv_wording) {
    const MeasurementPtr circle = draw("CircleROI", *shownImage(), QStringLiteral("liver"));
    ASSERT_TRUE(circle);
    // The cell is listed before its statistics arrive, so the test waits for the first statistics
    // row before reading units or names.
    ASSERT_TRUE(waitUntil([&] { return rowTexts(list()->cellOf(circle->uid)).contains("Area:"); }));
    ASSERT_EQ(circle->annotationData.cachedStat->value("modalityUnit").toString(), "HU");
    const struct {
        const char *locale;
        QStringList names;
    } languages[] = {
        {"en", {"Series Number:", "Instance Number:", "Area:", "Mean:", "Max:", "Remark:"}},
        {"ja", {"シリーズ番号:", "インスタンス番号:", "面積:", "平均:", "最大:", "備考:"}},
        {"zh", {"序列号:", "实例号:", "面积:", "平均值:", "最大值:", "备注:"}},
    };
    // Unset gives an empty string, and the pictures are then skipped.
    const QString shots = qEnvironmentVariable("TAVORIN_SHOTS");
    for (const auto &language : languages) {
        SCOPED_TRACE(language.locale);
        Localisation::shared().setLocale(language.locale);
        // Looks the cell up by uid on every call, since a change of language may replace the
        // labels or the cell between two reads.
        const auto texts = [&] { return rowTexts(list()->cellOf(circle->uid)); };
        EXPECT_TRUE(waitUntil([&] {
            return std::all_of(language.names.cbegin(), language.names.cend(), [&](const QString &n) { return texts().contains(n); });
        })) << texts().join(" | ").toStdString();
        for (const QString &text : texts()) {
            EXPECT_FALSE(text.contains("suv", Qt::CaseInsensitive)) << text.toStdString();
            // These are the untranslated keys with their colon; seeing one would mean that a
            // statistic has no name in this language.
            for (const char *raw : {"area:", "mean:", "stdDev:", "angle:"})
                EXPECT_NE(text, raw);
        }
        const QStringList shown = texts();
        // Index 4 is the maximum's name in each language row, for example "Max:", so the names
        // must keep the same order in all three. Its value is the next text; value() gives an
        // empty string past the end, which fails the check instead of crashing.
        const qsizetype max = shown.indexOf(language.names[4]);
        ASSERT_GE(max, 0);
        EXPECT_TRUE(shown.value(max + 1).endsWith("HU")) << shown.value(max + 1).toStdString();
        if (!shots.isEmpty()) {
            QTest::qWait(50); // the rows are laid out again
            QDir().mkpath(shots);
            EXPECT_TRUE(panel->grab().save(QDir(shots).filePath(QStringLiteral("measurement-panel-%1.png").arg(language.locale))));
        }
    }
}

TEST_F(MeasurementPanelTest, a_remark_shows_as_written_and_a_long_one_keeps_the_column_width) {
    // QLabel::text() returns the string it was given, so finding the markup unchanged shows that
    // the remark was neither escaped nor cut on its way to the row.
    const QString markup = QStringLiteral("<b>bold</b> <img src=\"x.png\">");
    // Has no space to break at, so wrapping at words cannot make it narrower; this is the text
    // that could push the column wide.
    const QString uid = QStringLiteral("1.2.840.113619.2.55.3.604688119.969.1268071029.320.1.2.3");
    const MeasurementPtr m = draw("Length", first->imageIdList.at(0), markup);
    draw("Length", first->imageIdList.at(1), uid);
    const QStringList texts = rowTexts(list()->cellOf(m->uid));
    EXPECT_TRUE(texts.contains(markup));
    QTest::qWait(50);
    // Every delete icon stays inside the list's view.
    for (MeasurementCell *cell : list()->cells()) {
        // The icon is mapped into the viewport's coordinates so both sides compare. QRect::right()
        // is x + width - 1: an icon 16 wide at x 214 ends at 229 and fits a viewport 230 wide.
        const QRect icon(cell->deleteIcon()->mapTo(list()->viewport(), QPoint(0, 0)), cell->deleteIcon()->size());
        EXPECT_LE(icon.right(), list()->viewport()->width()) << cell->measurement()->uid.toStdString();
    }
}

TEST_F(MeasurementPanelTest, a_row_whose_series_was_deleted_stays_listed_and_its_click_toasts_without_moving_a_viewport) {
    const MeasurementPtr orphan = draw("Length", second->imageIdList.at(0));
    DisplaySetService::shared().deleteDisplaySet(*second);
    // Deleting a series leaves its measurements listed, so a row may refer to an image that can no
    // longer be opened.
    ASSERT_TRUE(list()->cellOf(orphan->uid));
    const std::optional<QString> before = shownImage();
    click(list()->cellOf(orphan->uid));
    EXPECT_EQ(sink.toasts, QStringList{"The image containing the measurement record has been deleted."});
    QTest::qWait(100);
    EXPECT_EQ(shownImage(), before);
    EXPECT_EQ(DisplaySetService::shared().selectedDisplaySetId(), first->id);
}

TEST_F(MeasurementPanelTest, two_quick_clicks_on_save_store_once_and_show_the_time) {
    draw("Length", first->imageIdList.at(0));
    // The drawing's statistics are copied half a second after it ends; a copy that lands after
    // the save is a change the save did not hold.
    QTest::qWait(MeasurementService::kMergeDelayMs + 200);
    int saves = 0;
    // Connected after the drawing has settled, so the counter starts at zero for the two clicks;
    // the panel as context ends the connection with it.
    QObject::connect(&MeasurementService::shared(), &MeasurementService::saveTimeChanged, panel, [&] { ++saves; });
    EXPECT_EQ(panel->saveTimeLabel()->text(), "");
    // The store is busy with an import, so the save waits its turn; both clicks arrive meanwhile.
    for (const QByteArray &file : axialSeries("1.2.8.3", "1.2.8.0", spaced(100, 0, -1)))
        detach([](QByteArray bytes) -> QCoro::Task<> {
            // The bytes are a parameter taken by value, so they live in the coroutine's frame
            // while it is suspended. The lambda captures nothing, as the temporary closure is gone
            // before the task ends.
            QCoro::Task<QString> storing = DicomStore::shared().addDicomBinary(std::move(bytes));
            co_await storing;
        }(file));
    // sendEvent() calls the widget directly and does not run the event loop, so the second click
    // follows before any queued completion of the first save is handled.
    const auto clickNow = [](QWidget *w) {
        const QPointF at = QRectF(w->rect()).center();
        QMouseEvent press(QEvent::MouseButtonPress, at, w->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton, {});
        QMouseEvent release(QEvent::MouseButtonRelease, at, w->mapToGlobal(at), Qt::LeftButton, Qt::NoButton, {});
        QApplication::sendEvent(w, &press);
        QApplication::sendEvent(w, &release);
    };
    clickNow(panel->saveButton());
    // Must already hold when the first click returns; this state is what keeps the second click
    // from starting another save.
    EXPECT_TRUE(panel->isSaving());
    EXPECT_TRUE(panel->saveButton()->isLoading());
    clickNow(panel->saveButton()); // lands on the loading button
    ASSERT_TRUE(waitUntil([&] { return !panel->isSaving(); }));
    // Leaves time for a second save, if there were one, to be counted.
    QTest::qWait(200);
    EXPECT_EQ(saves, 1);
    EXPECT_EQ(successToasts(), QStringList{"Save Successful"});
    // The fallback "none" makes a missing save time fail, as it cannot equal an empty label.
    EXPECT_EQ(panel->saveTimeLabel()->text(), MeasurementService::shared().saveTime().value_or("none"));
    EXPECT_FALSE(MeasurementService::shared().hasUnsavedChanges());
    const std::optional<MeasurementReport> stored = blockOn(DicomStore::shared().getMeasurementReport());
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->measurements.size(), 1);
    EXPECT_FALSE(panel->saveButton()->isLoading());
}

TEST_F(MeasurementPanelTest, a_failed_save_shows_an_error_toast_and_keeps_the_last_time) {
    draw("Length", first->imageIdList.at(0));
    // Saved through the service and not the button, so the label checked next also has to follow
    // saves made elsewhere.
    blockOn(MeasurementService::shared().saveReport());
    const QString savedAt = panel->saveTimeLabel()->text();
    ASSERT_FALSE(savedAt.isEmpty());
    // Gives the failing save something new to store, so the unsaved state at the end has a cause.
    draw("Angle", first->imageIdList.at(1));
    // The store refuses the next report, as a full disk would.
    ASSERT_TRUE(execSql(DicomStore::shared().path(),
                        "CREATE TRIGGER refuse BEFORE INSERT ON measurementReport BEGIN SELECT RAISE(ABORT, 'disk full'); END"));
    QTest::qWait(1100); // a later save would carry a later time
    click(panel->saveButton());
    ASSERT_TRUE(waitUntil([&] { return !panel->isSaving(); }));
    EXPECT_TRUE(successToasts().isEmpty());
    // Not silent: the error toast says the save failed, with the store's reason below.
    ASSERT_TRUE(waitUntil([&] { return !sink.toasts.isEmpty(); }));
    // Only the start is compared, because the store's own reason follows it in the same toast.
    EXPECT_TRUE(sink.toasts.first().startsWith("The measurements could not be saved.")) << sink.toasts.first().toStdString();
    EXPECT_EQ(panel->saveTimeLabel()->text(), savedAt);
    EXPECT_TRUE(MeasurementService::shared().hasUnsavedChanges());
    EXPECT_FALSE(panel->saveButton()->isLoading());
}

TEST_F(MeasurementPanelTest, the_list_exports_as_csv_and_as_a_structured_report_and_a_failure_keeps_the_old_file) {
    QTemporaryDir dir;
    const QString csv = dir.filePath("m.csv"), sr = dir.filePath("m.dcm");
    // Nothing listed: refused with a toast, nothing written.
    runForView(panel->exportTo(sr, MeasurementPanel::ExportFormat::StructuredReport)); // as the button runs it
    ASSERT_TRUE(waitUntil([&] { return !sink.toasts.isEmpty(); }));
    EXPECT_TRUE(sink.toasts[0].startsWith("The measurements could not be exported.")) << sink.toasts[0].toStdString();
    EXPECT_FALSE(QFile::exists(sr));

    // The comma and the quotes force CSV quoting: the field is wrapped in quotes and each inner
    // quote doubled, giving "a, ""quoted"" remark" in the file.
    draw("Length", first->imageIdList.at(0), QStringLiteral("a, \"quoted\" remark"));
    blockOn(panel->exportTo(csv, MeasurementPanel::ExportFormat::Csv));
    blockOn(panel->exportTo(sr, MeasurementPanel::ExportFormat::StructuredReport));
    QFile table(csv);
    ASSERT_TRUE(table.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = table.readAll().split('\n');
    EXPECT_TRUE(lines.value(1).contains("Length,\"a, \"\"quoted\"\" remark\"")) << lines.value(1).toStdString();
    EXPECT_NO_THROW(toolkit::DicomFile::parse([&] {
        QFile f(sr);
        f.open(QIODevice::ReadOnly);
        return f.readAll();
    }()));
    // One toast for each successful format; the refused export at the start adds none.
    EXPECT_EQ(successToasts().count("Export Successful"), 2);
}

TEST_F(MeasurementPanelTest, folding_the_panel_hides_its_content_in_a_20_pixel_column_and_unfolding_restores_it) {
    auto *column = qobject_cast<FoldablePanel *>(panel->parentWidget());
    ASSERT_TRUE(column);
    EXPECT_EQ(column->objectName(), "tour-right-panel");
    EXPECT_EQ(column->width(), 250);
    EXPECT_TRUE(panel->head()->isVisible());
    click(column->findChild<QWidget *>("foldHandle"));
    // The width is waited for, so the fold may take time; the content is checked only after the
    // column has reached its final width.
    EXPECT_TRUE(waitUntil([&] { return column->width() == FoldablePanel::kFoldedWidth; }));
    EXPECT_FALSE(panel->head()->isVisible());
    EXPECT_FALSE(panel->list()->isVisible());
    click(column->findChild<QWidget *>("foldHandle"));
    EXPECT_TRUE(waitUntil([&] { return column->width() == 250; }));
    EXPECT_TRUE(panel->head()->isVisible());
    EXPECT_TRUE(panel->list()->isVisible());
}

// Closing with unsaved measurements asks; each answer, and what is stored after it.
struct CloseCase {
    const char *name;
    // The object name under which the answer's button is found in the dialog.
    const char *button;
    bool closes;
    // Whether the store holds a report afterwards; discarding closes the window but leaves none.
    bool stored;
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name in failures
// instead of its raw bytes.
void PrintTo(const CloseCase &c, std::ostream *out) { *out << c.name; }

// The base fixture already derives from Test, so the parameter is added through
// WithParamInterface; TestWithParam would bring in Test a second time.
class CloseQuestionTest : public MeasurementPanelTest, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(CloseQuestionTest, closing_with_unsaved_measurements_asks_and_does_what_the_answer_says) {
    const CloseCase &c = GetParam();
    draw("Length", first->imageIdList.at(0));
    ASSERT_TRUE(MeasurementService::shared().hasUnsavedChanges());
    // close() returns false at once instead of blocking on the dialog, so the test can go on and
    // press a button.
    EXPECT_FALSE(window->close());
    CloseQuestionDialog *question = DialogService::shared().closeQuestion();
    ASSERT_TRUE(question && question->isOpen());
    EXPECT_FALSE(window->close()); // asked once
    QPushButton *button = question->findChild<QPushButton *>(c.button);
    ASSERT_TRUE(button);
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_TRUE(waitUntil([&] { return !question->isOpen(); }));
    // waitUntil() returns whether the window went away, which must equal c.closes. The closing
    // cases get up to 5 s; for "stay" the 300 ms are meant to run out, giving false.
    EXPECT_EQ(waitUntil([&] { return !window->isVisible(); }, c.closes ? 5000 : 300), c.closes);
    EXPECT_EQ(blockOn(DicomStore::shared().getMeasurementReport()).has_value(), c.stored);
    EXPECT_TRUE(sink.toasts.isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Answers, CloseQuestionTest,
                         ::testing::Values(CloseCase{"save", "confirmButton", true, true},
                                           CloseCase{"discard", "discardButton", true, false},
                                           CloseCase{"stay", "cancelButton", false, false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(MeasurementPanelTest, a_failed_save_on_the_way_out_keeps_the_window_with_an_error_toast) {
    draw("Length", first->imageIdList.at(0));
    ASSERT_TRUE(execSql(DicomStore::shared().path(),
                        "CREATE TRIGGER refuse BEFORE INSERT ON measurementReport BEGIN SELECT RAISE(ABORT, 'disk full'); END"));
    window->close();
    CloseQuestionDialog *question = DialogService::shared().closeQuestion();
    ASSERT_TRUE(question && question->isOpen());
    QTest::mouseClick(question->confirmButton(), Qt::LeftButton);
    // The dialog's answer starts a save that ends later, so the toast marks the point from which
    // the window's state can be judged.
    ASSERT_TRUE(waitUntil([&] { return !sink.toasts.isEmpty(); }));
    EXPECT_TRUE(sink.toasts.first().startsWith("The measurements could not be saved.")) << sink.toasts.first().toStdString();
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(MeasurementService::shared().hasUnsavedChanges());
    // Asked again, Don't Save closes it.
    window->close();
    // The same dialog object opens again, so the pointer fetched before the first answer is still
    // the right one.
    ASSERT_TRUE(question->isOpen());
    QTest::mouseClick(question->discardButton(), Qt::LeftButton);
    EXPECT_TRUE(waitUntil([&] { return !window->isVisible(); }));
}

TEST_F(MeasurementPanelTest, a_drawing_waiting_for_its_remark_keeps_the_window_open) {
    // The remark dialog of the running viewer: the drawing waits for an answer.
    MeasurementService::shared().setRemarkPrompt(
        [](std::optional<QString> icon) { return DialogService::shared().showRemarkDialog(std::move(icon)); });
    // draw() cannot be used here: it waits for the row, which appears only after the remark dialog
    // has been answered.
    toolkit::Annotation a;
    a.toolName = QStringLiteral("Length");
    a.referencedImageId = first->imageIdList.at(0);
    a.points = {QPointF(1, 1), QPointF(3, 3)};
    const QString uid = toolkit::AnnotationState::shared().add(a)->uid;
    toolkit::AnnotationState::shared().completed(uid);
    ASSERT_TRUE(waitUntil([] { return DialogService::shared().remarkDialog()->isOpen(); }));
    EXPECT_FALSE(window->close());
    // A pending drawing refuses the close on its own, without the question about unsaved
    // measurements.
    EXPECT_FALSE(DialogService::shared().closeQuestion()->isOpen());
    QTest::mouseClick(DialogService::shared().remarkDialog()->confirmButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return list()->cellOf(uid) != nullptr; }));
    // Now it is listed and unsaved: closing asks.
    EXPECT_FALSE(window->close());
    EXPECT_TRUE(DialogService::shared().closeQuestion()->isOpen());
}

TEST_F(MeasurementPanelTest, without_unsaved_measurements_the_window_closes_without_asking) {
    draw("Length", first->imageIdList.at(0));
    blockOn(MeasurementService::shared().saveReport());
    // The report was just saved and nothing is pending, so the first close goes through and
    // returns true.
    EXPECT_TRUE(window->close());
    EXPECT_FALSE(DialogService::shared().closeQuestion()->isOpen());
}

} // namespace
