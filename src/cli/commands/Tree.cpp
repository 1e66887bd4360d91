/*
 * Prints the studies of the store with their series as indented JSON. The store is initialised,
 * the display set service is refreshed from it, and its data is then walked study by study.
 * Exceptions on the way end in a message and exit status 1.
 */
#include "cli/Cli.h"

#include "app/Async.h"
#include "displaysets/DisplaySetService.h"
#include "store/DicomStore.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace tavorin::cli {

namespace {

// The study tree of the store, as the series panel shows it.
int treeCommand(const QStringList &args) {
    if (!args.isEmpty())
        return usage();
    try {
        blockOn(DicomStore::shared().init());
        // Must finish before data() is read below, since the tree is built from what the refresh
        // leaves in the service.
        blockOn(DisplaySetService::shared().refreshDataAndWait());
        // A missing text becomes JSON null, so the key is present in every object and differs from
        // an empty string.
        const auto text = [](const std::optional<QString> &v) { return v ? QJsonValue(*v) : QJsonValue(); };
        QJsonArray studies;
        for (const StudyPtr &study : *DisplaySetService::shared().data()) {
            QJsonArray series;
            for (const SeriesPtr &s : study->seriesList) {
                // Stays null when the series has no number or one that is not finite, as JSON has
                // no form for NaN or infinity.
                QJsonValue number;
                if (s->SeriesNumber && std::isfinite(*s->SeriesNumber))
                    number = *s->SeriesNumber;
                series.append(QJsonObject{{"SeriesInstanceUID", s->SeriesInstanceUID},
                                          {"SeriesNumber", number},
                                          {"Modality", s->Modality},
                                          {"description", text(s->description)},
                                          {"imageCount", s->imageCount()},
                                          {"imageIdList", QJsonArray::fromStringList(s->imageIdList)}});
            }
            studies.append(QJsonObject{{"StudyInstanceUID", study->StudyInstanceUID},
                                       {"description", text(study->description)},
                                       {"time", text(study->time)},
                                       {"series", series}});
        }
        print(QString::fromUtf8(QJsonDocument(studies).toJson(QJsonDocument::Indented)));
        return 0;
    } catch (const std::exception &e) {
        printError(QString::fromUtf8(e.what()));
        return 1;
    }
}

const bool registered = registerCommand({QStringLiteral("tree"), 9,
                            "  tree                    the study tree of the store as JSON\n",
                            treeCommand});

} // namespace

} // namespace tavorin::cli
