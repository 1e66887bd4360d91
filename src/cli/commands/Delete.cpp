/*
 * Deletes a stored series and confirms the result by counting its rows in the store's index before
 * and after. The first count also supplies the number of files reported.
 */
#include "cli/Cli.h"

#include "app/Async.h"
#include "store/DicomStore.h"

#include <algorithm>

namespace tavorin::cli {

namespace {

qsizetype storedFilesOf(const QString &seriesUid) {
    // Reads the whole tag index on each call and counts the matching rows.
    const QList<DicomTagRecord> rows = blockOn(DicomStore::shared().getAllIndexedDBDicomTags());
    return std::count_if(rows.cbegin(), rows.cend(), [&](const DicomTagRecord &r) { return r.SeriesInstanceUID == seriesUid; });
}

int deleteCommand(const QStringList &args) {
    if (args.size() != 2 || args.at(0) != QLatin1String("--series"))
        return usage();
    const QString uid = args.at(1);
    if (!openStore())
        return 1;
    try {
        const qsizetype files = storedFilesOf(uid);
        // An unknown UID must be refused before the deletion: its count afterwards would also be
        // zero and would pass for success.
        if (files == 0) {
            printError(QStringLiteral("no stored series %1").arg(uid));
            return 1;
        }
        // The store reports a failed deletion only to its log; what is left says whether it ran.
        DicomStore::shared().deleteSeries(uid);
        // The flush has to stand between the deletion and the second count, which would otherwise
        // risk seeing rows whose deletion is still pending.
        DicomStore::shared().flush();
        if (storedFilesOf(uid) != 0) {
            printError(QStringLiteral("deleting series %1 failed; nothing of it was deleted").arg(uid));
            return 1;
        }
        print(QStringLiteral("deleted %1 files of series %2").arg(files).arg(uid));
        return 0;
    } catch (const std::exception &e) {
        printError(QStringLiteral("cannot read the store: %1").arg(QString::fromUtf8(e.what())));
        return 1;
    }
}

const bool registered = registerCommand({QStringLiteral("delete"), 16,
                            "  delete --series UID     delete a stored series, its files and their tags\n",
                            deleteCommand});

} // namespace

} // namespace tavorin::cli
