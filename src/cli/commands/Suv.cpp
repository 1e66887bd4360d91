/*
 * Answers with PET scaling factors as a JSON array of one object per instance, or with the reason
 * an instance has none. The input is either files, which are sorted into series by their tags, or
 * one series that is already in the store. Both paths get their input from PetScalingProvider,
 * hand a whole series to factorsOf and spread its answer over the entries by position, so factors
 * and entries must stay in step. printEntries then writes the array and passes the exit status
 * through.
 */
#include "cli/Cli.h"

#include "app/Async.h"
#include "displaysets/DisplaySetService.h"
#include "displaysets/PetScalingProvider.h"
#include "store/DicomStore.h"
#include "store/StoreImageAccess.h"
#include "store/TagReader.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include <variant>

namespace tavorin::cli {

namespace {

// One instance of the answer: its factors, or why it has none.
struct Entry {
    // The keys that identify the instance; toJson copies them and adds the outcome.
    QJsonObject fields;
    std::variant<SuvFactors, QString> result;
};

// With factors, suvbw is always written and the other three only when they hold a value. The key
// "reason" appears only without factors, so a reader can tell the two cases apart by it.
QJsonObject toJson(const Entry &entry) {
    QJsonObject o = entry.fields;
    if (const auto *f = std::get_if<SuvFactors>(&entry.result)) {
        o.insert(QStringLiteral("suvbw"), f->suvbw);
        if (f->suvlbm)
            o.insert(QStringLiteral("suvlbm"), *f->suvlbm);
        if (f->suvlbmJanma)
            o.insert(QStringLiteral("suvlbmJanma"), *f->suvlbmJanma);
        if (f->suvbsa)
            o.insert(QStringLiteral("suvbsa"), *f->suvbsa);
    } else {
        o.insert(QStringLiteral("reason"), std::get<QString>(entry.result));
    }
    return o;
}

// The factors of one series' records as the viewer computes them, or the reason for all.
std::variant<QList<SuvFactors>, QString> factorsOf(const QString &modality, const QList<SuvInputRecord> &records) {
    // The answer covers the series as a whole: a wrong modality or a single SuvError gives all its
    // instances the same reason. Exceptions of other types pass through to the caller.
    if (modality != QLatin1String("PT"))
        return QStringLiteral("not a PT image (modality %1)").arg(modality.isEmpty() ? QStringLiteral("none") : modality);
    try {
        return computeSuvFactors(records);
    } catch (const SuvError &e) {
        return QString::fromUtf8(e.what());
    }
}

int printEntries(const std::vector<Entry> &entries, int status) {
    QJsonArray out;
    for (const Entry &e : entries)
        out.append(toJson(e));
    print(QString::fromUtf8(QJsonDocument(out).toJson(QJsonDocument::Indented)));
    return status;
}

// Files are grouped by series, as the viewer computes a whole series at once.
int suvOfFiles(const QStringList &paths) {
    QStringList missing;
    const QStringList files = collectFiles(paths, missing);
    std::vector<Entry> entries;
    // Becomes 1 when a path is missing or a file fails to read. A series that merely has no
    // factors leaves it at 0, as its reason is part of the output.
    int status = 0;
    for (const QString &path : missing) {
        entries.push_back({{{QStringLiteral("file"), path}}, QStringLiteral("no such file or folder")});
        status = 1;
    }
    struct Series {
        QString modality;
        QList<SuvInputRecord> records;
        // The index in the outer entries for the record at the same position; both lists must grow
        // together.
        QList<size_t> entries;
    };
    QHash<QString, Series> series;
    // Each UID once, since QHash has no defined iteration order. The output order does not depend
    // on it: results are written back into entries by index.
    QStringList order;
    for (const QString &path : files) {
        QFile file(path);
        try {
            // Thrown to reach the catch below, so a file that cannot be opened becomes an entry
            // with a reason and the loop goes on.
            if (!file.open(QIODevice::ReadOnly))
                throw std::runtime_error(file.errorString().toStdString());
            DicomTagRecord row = readTagRecord(file.readAll());
            fillGroupingKeys(row); // a file without a series UID is a series of its own, as in the store
            const QString uid = row.SeriesInstanceUID.value_or(QString());
            if (!series.contains(uid))
                order << uid;
            Series &s = series[uid];
            s.modality = row.Modality.value_or(QString());
            s.records << PetScalingProvider::inputOf(row);
            // The size before the push is the index the new entry will get. If inputOf throws,
            // neither list has grown, so they still match.
            s.entries << entries.size();
            // The empty text is a placeholder: factors need all files of the series, so the loop
            // after this one fills in the result.
            entries.push_back({{{QStringLiteral("file"), path},
                                {QStringLiteral("SOPInstanceUID"), row.SOPInstanceUID.value_or(QString())}},
                               QString()});
        } catch (const std::exception &e) {
            entries.push_back({{{QStringLiteral("file"), path}}, QString::fromUtf8(e.what())});
            status = 1;
        }
    }
    for (const QString &uid : order) {
        const Series &s = series[uid];
        const auto factors = factorsOf(s.modality, s.records);
        // With files a and c in one series and b in another, the first series holds entries 0 and
        // 2, so its second factor goes to entry 2.
        for (qsizetype i = 0; i < s.entries.size(); ++i) {
            Entry &entry = entries[s.entries[i]];
            if (const auto *list = std::get_if<QList<SuvFactors>>(&factors))
                entry.result = list->at(i);
            else
                entry.result = std::get<QString>(factors);
        }
    }
    return printEntries(entries, status);
}

int suvOfSeries(const QString &uid) {
    if (!openStore())
        return 1;
    // The lookup below reads the service's display sets, so the refresh has to finish first.
    blockOn(DisplaySetService::shared().refreshDataAndWait());
    const SeriesPtr series = DisplaySetService::shared().getDisplaySetWidthId(uid);
    if (!series) {
        printError(QStringLiteral("no series %1 in the store").arg(uid));
        return 1;
    }
    const auto factors = factorsOf(series->Modality, PetScalingProvider::inputOf(*series));
    std::vector<Entry> entries;
    QSet<QString> seen; // the frames of a multi-frame instance share its factors
    // The index runs over image ids, not instances, and also picks the factors, so those must come
    // one per image id in the same order. Two instances of three frames each give entries at i = 0
    // and i = 3. Without image ids the answer is an empty array with status 0.
    for (qsizetype i = 0; i < series->imageIdList.size(); ++i) {
        const QString sop = parseStoreImageId(series->imageIdList[i]).SopInstanceUID;
        if (seen.contains(sop))
            continue;
        seen.insert(sop);
        Entry entry{{{QStringLiteral("SOPInstanceUID"), sop}}, QString()};
        if (const auto *list = std::get_if<QList<SuvFactors>>(&factors))
            entry.result = list->at(i);
        else
            entry.result = std::get<QString>(factors);
        entries.push_back(std::move(entry));
    }
    return printEntries(entries, 0);
}

int suvCommand(const QStringList &args) {
    // The option counts only as the first of exactly two arguments; in any other place or number
    // it leads to the usage text, never to a file name.
    if (args.size() == 2 && args.first() == QLatin1String("--series"))
        return suvOfSeries(args.at(1));
    if (args.isEmpty() || args.contains(QLatin1String("--series")))
        return usage();
    return suvOfFiles(args);
}

// The constant exists for its initializer, which adds the command during static initialization,
// before main looks up the verb.
const bool registered = registerCommand(
    {QStringLiteral("suv"), 13,
     "  suv FILE...|--series UID  the PET scaling factors the viewer uses (suvbw, suvlbm, suvlbmJanma,\n"
     "                          suvbsa), or the reason there are none, per instance as JSON\n",
     suvCommand});

} // namespace

} // namespace tavorin::cli
