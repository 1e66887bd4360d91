/*
 * Imports files and folders into the store through an ImportQueue and reports on each file. The
 * queue's signals update the local counters and lists while the event loop runs; finished() ends
 * the loop after the last file, and the failures, replacements and summary are printed then. Paths
 * that do not exist are failures from the start and never enter the queue.
 */
#include "cli/Cli.h"

#include "store/DicomStore.h"
#include "store/FileImport.h"

#include <QCoreApplication>

namespace tavorin::cli {

namespace {

int importCommand(const QStringList &paths) {
    if (paths.isEmpty())
        return usage();
    QStringList missing;
    const QStringList files = collectFiles(paths, missing);
    if (!openStore())
        return 1;

    ImportQueue queue;
    int done = 0, stored = 0;
    QStringList replaced;
    // A path that does not exist is a file that failed.
    QStringList failures;
    for (const QString &path : missing)
        failures << QStringLiteral("%1: no such file or folder").arg(path);
    const int total = int(files.size());
    // Must run once for each queued file, from fileStored or fileFailed. Corrections and
    // replacements are extra news about a file and do not count; counting them too would end the
    // loop early.
    auto finished = [&] {
        ++done;
        print(QStringLiteral("progress %1/%2 (%3%)").arg(done).arg(total).arg(importPercent(done, total)));
        if (done == total)
            QCoreApplication::quit();
    };
    QObject::connect(&queue, &ImportQueue::fileCorrected, [&](const QString &path, const QString &correction) {
        print(QStringLiteral("corrected %1: %2").arg(path, correction));
    });
    QObject::connect(&queue, &ImportQueue::fileReplaced, [&](const QString &path, const QString &sopInstanceUid) {
        replaced << QStringLiteral("%1 (SOP Instance UID %2)").arg(path, sopInstanceUid);
    });
    QObject::connect(&queue, &ImportQueue::fileStored, [&](const QString &) {
        ++stored;
        finished();
    });
    QObject::connect(&queue, &ImportQueue::fileFailed, [&](const QString &path, const QString &reason) {
        failures << QStringLiteral("%1: %2").arg(path, reason);
        finished();
    });
    // Files are queued after the signals are connected, so no result is missed.
    for (const QString &file : files)
        queue.enqueue(file);
    // With nothing queued, finished() would never run and the event loop would never end.
    if (total > 0)
        QCoreApplication::exec();
    DicomStore::shared().flush();

    for (const QString &failure : failures)
        print(QStringLiteral("failed %1").arg(failure));
    for (const QString &file : replaced)
        print(QStringLiteral("replaced %1").arg(file));
    // Missing paths count in the summary but not in the progress. With three files found, one of
    // them failing, and one path missing, progress ends at 3/3 and the summary says "stored 2 of 4
    // files, 2 failed".
    QString summary = QStringLiteral("stored %1 of %2 files, %3 failed").arg(stored).arg(total + missing.size()).arg(failures.size());
    // The store keeps the file imported last; a replacement of other content is said, not refused.
    if (!replaced.isEmpty())
        summary += QStringLiteral(", %1 replaced a stored file of the same SOP Instance UID with other content")
                       .arg(replaced.size());
    print(summary);
    return failures.isEmpty() ? 0 : 1;
}

const bool registered = registerCommand({QStringLiteral("import"), 5,
                            "  import PATH...          import files and folders (recursively) into the store\n",
                            importCommand});

} // namespace

} // namespace tavorin::cli
