/*
 * Turns the store's saved measurement report into a file, as CSV or as a DICOM structured report.
 * Option values are checked before the store is opened, so a missing or wrong one ends with status
 * 2 and leaves the store alone; failures after that point end with 1. Each report entry is first
 * rebuilt as a measurement, then the whole list is encoded to bytes in memory and written in one
 * call. The command is reached through the registration at the end, which strips the "export"
 * word.
 */
#include "cli/Cli.h"

#include "app/Async.h"
#include "store/DicomStore.h"
#include "toolservices/MeasurementExport.h"

#include <QJsonObject>

namespace tavorin::cli {

namespace {

// The saved measurement report written as CSV or as a structured report.
int exportCommand(QStringList args) {
    QString format, out;
    while (!args.isEmpty()) {
        const QString arg = args.takeFirst();
        if (arg != QLatin1String("--format") && arg != QLatin1String("--out")) {
            printError(QStringLiteral("unknown option %1").arg(arg));
            return usage();
        }
        // Taking from an empty list is not allowed, so a trailing option is caught here. A
        // repeated option replaces its earlier value.
        if (args.isEmpty()) {
            printError(QStringLiteral("%1 needs a value").arg(arg));
            return 2;
        }
        (arg == QLatin1String("--format") ? format : out) = args.takeFirst();
    }
    if (format != QLatin1String("csv") && format != QLatin1String("sr")) {
        printError(format.isEmpty() ? QStringLiteral("measurements export needs --format csv or --format sr")
                                    : QStringLiteral("--format is csv or sr, not \"%1\"").arg(format));
        return 2;
    }
    if (out.isEmpty()) {
        printError(QStringLiteral("measurements export needs --out FILE"));
        return 2;
    }
    if (!openStore())
        return 1;
    try {
        const std::optional<MeasurementReport> report = blockOn(DicomStore::shared().getMeasurementReport());
        if (!report) {
            printError(QStringLiteral("the store holds no saved measurement report"));
            return 1;
        }
        // As the viewer restores it: an entry it cannot read or draw is left out, with a warning.
        QList<MeasurementPtr> measurements;
        // The inner try keeps one unreadable entry from ending the export; the message counts from
        // 1, so index 0 is reported as measurement 1.
        for (qsizetype i = 0; i < report->measurements.size(); ++i) {
            try {
                measurements << std::make_shared<Measurement>(Measurement::fromReport(report->measurements.at(i)));
            } catch (const Error &e) {
                printError(QStringLiteral("measurement %1 of the saved report is left out: %2").arg(i + 1).arg(e.message()));
            }
        }
        // Hidden measurements are not counted in the final message. With 5 restored, 4 of them
        // visible and 1 line in leftOut, it reports 3. The CSV branch never fills leftOut, so
        // there the visible count stands as it is.
        const qsizetype listed = std::count_if(measurements.begin(), measurements.end(), [](const MeasurementPtr &m) { return m->visible; });
        QStringList leftOut;
        const QByteArray bytes = format == QLatin1String("csv") ? measurementsCsv(measurements)
                                                                : blockOn(measurementsSrFromStore(measurements, &leftOut));
        writeExportFile(out, bytes);
        for (const QString &line : leftOut)
            printError(line);
        print(QStringLiteral("exported %1 measurements to %2").arg(listed - leftOut.size()).arg(out));
        return 0;
    } catch (const std::exception &e) {
        printError(QString::fromUtf8(e.what()));
        return 1;
    }
}

// Initialising this constant registers the command before it can be looked up by name.
const bool registered = registerCommand(
    {QStringLiteral("measurements"), 15,
     "  measurements export --format csv|sr --out FILE\n"
     "                          the listed measurements of the saved report as CSV or as a DICOM\n"
     "                          structured report (Comprehensive 3D SR) referencing the stored images\n",
     [](QStringList args) {
         if (args.isEmpty() || args.first() != QLatin1String("export"))
             return usage();
         args.removeFirst();
         return exportCommand(args);
     }});

} // namespace

} // namespace tavorin::cli
