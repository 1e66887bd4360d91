/*
 * Runs batches of real files on disk through DialogService into the shared DicomStore, then checks
 * what the user and the rest of the program get to see: progress, overlay, toasts, log lines,
 * signals and stored bytes. A batch finishes asynchronously, so a test attaches its spies first,
 * calls importFiles, and waits for importBatchFinished before it looks at results. The services
 * are process-wide singletons, so stored files outlive the test that imported them, and the tests
 * use different SOP Instance UIDs. The rounding and file name rules are checked at the end as
 * plain functions, without the store.
 */
#include "displaysets/DisplaySetService.h"
#include "app/Async.h"
#include "store/DicomStore.h"
#include "store/FileImport.h"
#include "support/DicomFixture.h"
#include "support/TestSupport.h"
#include "ui/DialogService.h"
#include "ui/dialogs/ImportLoading.h"
#include "ui/kit/ProgressRing.h"
#include "ui/kit/Toasts.h"

#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace tavorin;
using namespace tavorin::test;

namespace {

class FileImportTest : public ::testing::Test {
protected:
    // Runs once before the first test of the suite and blocks until the store is open, so no test
    // imports into a store that is still starting.
    static void SetUpTestSuite() { blockOn(DicomStore::shared().init()); }

    // The UID is also the file name, so a second call with the same UID in one test rewrites the
    // same path with the same content.
    QString validFile(const char *sop) {
        DicomFixture f;
        f.set(0x0008, 0x0018, sop);
        return f.write(dir.path(), QString::fromLatin1(sop) + ".dcm");
    }
    // The QFile closes as it goes out of scope, which flushes the bytes to disk before the caller
    // can import the path.
    QString rawFile(const QString &name, const QByteArray &bytes) {
        const QString path = dir.filePath(name);
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        file.write(bytes);
        return path;
    }

    // GoogleTest builds a new fixture object per test, so each test starts with an empty folder,
    // deleted with its files at the end.
    QTemporaryDir dir;
    QWidget host;
};

TEST_F(FileImportTest, a_batch_shows_its_progress_then_completes_once) {
    auto &dialogs = DialogService::shared();
    dialogs.setOverlayHost(&host);
    RecordingSink sink;
    LogCapture log;
    QList<std::optional<int>> progress;
    QList<int> shown; // what the overlay's ring says at each step
    QObject::connect(&dialogs, &DialogService::importLoadingProgressChanged, &host, [&](std::optional<int> p) {
        progress << p;
        if (auto *overlay = qobject_cast<ImportLoadingOverlay *>(dialogs.importOverlay()))
            shown << overlay->content()->ring()->percent();
    });
    // A spy records only what is emitted after its creation, so both must exist before the import
    // starts.
    QSignalSpy refreshes(&DisplaySetService::shared(), &DisplaySetService::dataReplaced);
    QSignalSpy finished(&dialogs, &DialogService::importBatchFinished);

    dialogs.importFiles({validFile("3.1"), validFile("3.2"), validFile("3.3")});
    // Checked before any waiting: the overlay and the total must be in place when importFiles
    // returns.
    EXPECT_TRUE(dialogs.importOverlayShown());
    EXPECT_EQ(dialogs.fileTotalNum(), 3);
    ASSERT_TRUE(waitUntil([&] { return finished.size() == 1; }));

    // One step per finished file of three: 1/3 gives 33, 2/3 gives 67, 3/3 gives 100. The empty
    // value then marks the end of the batch.
    EXPECT_EQ(progress, (QList<std::optional<int>>{0, 33, 67, 100, std::nullopt}));
    // The second 100 belongs to the empty progress value: the overlay still exists at that moment
    // and its ring keeps the last percentage.
    EXPECT_EQ(shown, (QList<int>{0, 33, 67, 100, 100}));
    // The batch's end refreshes the tree, which then holds the three instances.
    ASSERT_TRUE(waitUntil([&] { return refreshes.size() == 1; }));
    EXPECT_EQ(DisplaySetService::shared().allSeriesDisplaySets().first()->imageCount(), 3);
    EXPECT_EQ(log.lines().filter("Import Dicom Files Done").size(), 1);
    EXPECT_TRUE(log.contains("total=3"));
    EXPECT_FALSE(dialogs.importOverlayShown());
    EXPECT_EQ(dialogs.fileTotalNum(), 0);
    EXPECT_EQ(dialogs.fileLoadedNum(), 0);
    EXPECT_TRUE(sink.toasts.isEmpty());
    // Counts the whole store, not just this batch, so it holds only while no earlier test in the
    // process has left files there.
    EXPECT_EQ(blockOn(DicomStore::shared().getAllIndexedDBDicomTags()).size(), 3);
}

TEST_F(FileImportTest, a_failed_file_still_finishes_its_batch_and_is_named_in_one_toast) {
    auto &dialogs = DialogService::shared();
    RecordingSink sink;
    QSignalSpy refreshes(&DisplaySetService::shared(), &DisplaySetService::dataReplaced);
    QSignalSpy finished(&dialogs, &DialogService::importBatchFinished);

    // Of the three files handed over, one is good. The 300 bytes reach past the 128-byte preamble,
    // so broken.dcm fails on the missing DICM mark and not on its length; vanished.dcm is never
    // created.
    dialogs.importFiles({validFile("4.1"), rawFile("broken.dcm", QByteArray(300, 'x')), rawFile("Thumbs.DB", "x"),
                         dir.filePath("vanished.dcm")});
    EXPECT_EQ(dialogs.fileTotalNum(), 3); // Thumbs.DB is never handed over
    ASSERT_TRUE(waitUntil([&] { return finished.size() == 1; }));

    // The first argument counts failed files too: one stored plus two failed.
    EXPECT_EQ(finished.first().at(0).toInt(), 3);
    EXPECT_TRUE(waitUntil([&] { return refreshes.size() == 1; }));
    ASSERT_EQ(sink.toasts.size(), 1);
    EXPECT_TRUE(sink.toasts.first().contains("broken.dcm"));
    EXPECT_TRUE(sink.toasts.first().contains("vanished.dcm"));
    EXPECT_FALSE(sink.toasts.first().contains("4.1"));
    // The unreadable file is exempt from "App Error"; the broken one is reported.
    ASSERT_EQ(sink.events.size(), 1u);
    EXPECT_TRUE(sink.events.front().message.contains("DICM"));
    EXPECT_EQ(dialogs.fileTotalNum(), 0);
    EXPECT_FALSE(dialogs.importLoadingProgress());
    EXPECT_TRUE(blockOn(DicomStore::shared().hasBinary("4.1")));
}

TEST_F(FileImportTest, the_toast_names_five_failed_files_at_most_and_the_log_names_them_all) {
    auto &dialogs = DialogService::shared();
    // Five is the last count without a closing line and six the first with one; 19 - 5 gives the
    // 14.
    const struct {
        int failed;
        const char *more; // the closing line, or none
    } cases[] = {{19, "and 14 more"}, {6, "and 1 more"}, {5, nullptr}};
    for (const auto &c : cases) {
        RecordingSink sink;
        LogCapture log;
        QSignalSpy finished(&dialogs, &DialogService::importBatchFinished);
        QStringList paths;
        // The case's count is part of the name because all cases write into the same folder.
        for (int i = 0; i < c.failed; ++i)
            paths << rawFile(QStringLiteral("bad%1-of-%2.dcm").arg(i).arg(c.failed), QByteArray(300, 'x'));
        dialogs.importFiles(paths);
        ASSERT_TRUE(waitUntil([&] { return finished.size() == 1; }));

        ASSERT_EQ(sink.toasts.size(), 1);
        const QStringList lines = sink.toasts.first().split('\n');
        EXPECT_EQ(lines.first(), "These files could not be imported:");
        EXPECT_EQ(lines.filter(".dcm: ").size(), std::min(c.failed, 5)) << sink.toasts.first().toStdString();
        // Without a closing line `more` is null, which compares as an empty string, so both sides
        // must be false; otherwise both must be true.
        EXPECT_EQ(lines.last() == c.more, c.more != nullptr) << sink.toasts.first().toStdString();
        // Header, named files and closing line: 7 lines for 19 and for 6 failures, 6 lines for 5.
        EXPECT_EQ(lines.size(), 1 + std::min(c.failed, 5) + (c.more ? 1 : 0));
        for (const QString &path : paths)
            EXPECT_TRUE(log.contains(path)) << path.toStdString();
        EXPECT_EQ(finished.first().at(1).toStringList().size(), c.failed); // the signal keeps every one
    }
}

// The store keeps the file imported last; one with other content under a stored SOP Instance UID
// is counted in a warning toast and named in the log. The same file again is no replacement.
TEST_F(FileImportTest, a_file_replacing_other_content_of_its_sop_instance_uid_is_counted_and_named) {
    auto &dialogs = DialogService::shared();
    dialogs.setOverlayHost(&host);
    // The host is a bare widget until setOverlayHost puts the toast stack into it, so the lookup
    // has to come second.
    auto *stack = host.findChild<ToastStack *>();
    ASSERT_NE(stack, nullptr);
    auto warnings = [&] {
        QStringList texts;
        for (Toast *toast : stack->toasts())
            if (toast->kind() == Toast::Kind::Warning)
                texts << toast->text();
        return texts;
    };
    QSignalSpy finished(&dialogs, &DialogService::importBatchFinished);
    // The spy serves several batches; clearing it first keeps an earlier batch's signal from
    // ending the wait. False means the wait timed out.
    auto import = [&](const QStringList &paths) {
        finished.clear();
        dialogs.importFiles(paths);
        return waitUntil([&] { return finished.size() == 1; });
    };
    DicomFixture lossy;
    // Other pixels: a tag alone (its derivation) does not make other content.
    lossy.set(0x0008, 0x0018, "8.1").set(0x0008, 0x2111, "lossy copy").pixelValues({9, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});
    const QString first = validFile("8.1");
    // Same UID as `first` but another file name, so both versions exist on disk.
    const QString copy = lossy.write(dir.path(), "8.1-lossy.dcm");

    LogCapture log;
    ASSERT_TRUE(import({first, validFile("8.2")}));
    ASSERT_TRUE(import({first}));
    EXPECT_TRUE(warnings().isEmpty()) << warnings().join('\n').toStdString();
    EXPECT_FALSE(log.contains("replaced"));

    // 8.2 goes in again unchanged, so the count must be 1, not 2.
    ASSERT_TRUE(import({copy, validFile("8.2")}));
    EXPECT_EQ(warnings(), QStringList{"1 replaced a stored file of the same SOP Instance UID with other content"});
    const QStringList named = log.lines().filter("replaced the stored file");
    ASSERT_EQ(named.size(), 1);
    EXPECT_TRUE(named.first().contains(copy) && named.first().contains("8.1")) << named.first().toStdString();
    EXPECT_EQ(blockOn(DicomStore::shared().getBinary("8.1")), lossy.bytes());
}

TEST_F(FileImportTest, the_file_dialog_opens_only_with_a_picker_and_cancelling_changes_nothing) {
    auto &dialogs = DialogService::shared();
    auto openDialog = [] { return qobject_cast<QFileDialog *>(QApplication::activeModalWidget()); };

    dialogs.showFilesSelectDialog();
    // Gives a dialog opened through the event loop the chance to appear before its absence is
    // checked.
    QCoreApplication::processEvents();
    EXPECT_EQ(openDialog(), nullptr);

    auto *view = new QWidget(&host);
    host.show();
    dialogs.useFileAdd(view);
    dialogs.showFilesSelectDialog();
    ASSERT_TRUE(waitUntil([&] { return openDialog() != nullptr; }));
    QFileDialog *dialog = openDialog();
    EXPECT_EQ(dialog->fileMode(), QFileDialog::ExistingFiles);
    EXPECT_TRUE(dialog->nameFilters().join(";").contains("*.dcm"));
    dialog->reject();
    QCoreApplication::processEvents();
    EXPECT_FALSE(dialogs.importLoadingProgress());
    EXPECT_EQ(dialogs.fileTotalNum(), 0);

    // Deleting a child widget also removes it from its parent, so the host does not delete it
    // again.
    delete view; // the picker lives as long as its view
    EXPECT_EQ(dialogs.filePickerView(), nullptr);
}

TEST(ImportRulesTest, progress_rounds_halves_up_and_picker_junk_is_ignored) {
    EXPECT_EQ(importPercent(1, 3), 33);
    EXPECT_EQ(importPercent(2, 3), 67);
    EXPECT_EQ(importPercent(1, 8), 13); // 12.5
    EXPECT_EQ(importPercent(3, 3), 100);
    // An empty batch gives 0 instead of dividing by zero.
    EXPECT_EQ(importPercent(0, 0), 0);
    // Case does not matter, but the whole name must match: thumbs.db.dcm is kept, and so is a name
    // without an extension.
    for (const char *name : {".DS_Store", "thumbs.db", "Desktop.INI"})
        EXPECT_TRUE(isIgnoredFileName(name)) << name;
    for (const char *name : {"a.dcm", "thumbs.db.dcm", "IM0001"})
        EXPECT_FALSE(isIgnoredFileName(name)) << name;
}

} // namespace
