#pragma once

#include "app/Errors.h"
#include "toolservices/MeasurementService.h"

#include <QByteArray>
#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

// The measurement list written for other programs: a CSV table and a DICOM structured report
// (Comprehensive 3D SR, measurement report template). Only visible measurements (the listed
// ones) are written, in the list's order. The writers are pure and run on any thread; the
// functions that read the store or the service run on the UI thread.
namespace tavorin {

// An export that cannot be written: the message says which measurement, image or file.
class MeasurementExportError : public Error {
public:
    explicit MeasurementExportError(QString message) : Error(std::move(message), QStringLiteral("MeasurementExportError")) {}
};

// The CSV's columns, in order.
QStringList measurementCsvColumns();

// UTF-8 with a byte order mark (spreadsheets read the remarks' scripts right only with it), a
// header row, then one row per visible measurement, CRLF line ends, fields quoted when they hold
// a comma, a quote or a line break. Numbers are written as the measurement panel writes them
// (two decimals), so the file says what the panel says; an absent statistic is an empty field.
// Text fields are values, never formulas: control characters other than a line break are
// dropped, and a field a spreadsheet would read as a formula ("=", "+", "-" or "@" first, or
// their full-width forms, after any blanks) starts with an apostrophe unless it is a plain number
// such as -12.50.
QByteArray measurementsCsv(const QList<MeasurementPtr> &measurements);

// The SOP Instance UIDs of the images the visible measurements are drawn on, first use first.
// Measurements on planes cut from a volume are passed over; throws MeasurementExportError for
// one whose image is not a stored image.
QStringList measuredInstances(const QList<MeasurementPtr> &measurements);

// The visible measurements as a Part 10 Comprehensive 3D SR (explicit VR little endian, UTF-8
// text) holding an imaging measurement report: one measurement group per measurement with its
// tool's finding, its values with UCUM units, the image region each value is taken from (image
// coordinates, referencing the instance and, in multi-frame images, the frame) and the remark.
// `files` holds the stored file of every instance of measuredInstances(). Patient and study come
// from those files: images of different patients are refused; with several studies of one
// patient the report joins the study with the most measurements (the earliest measured of
// equals), and the other studies' images are listed as other evidence. Measurements drawn on a
// plane cut from a volume (no stored image) and those on an image missing from `files` (its stored
// file gone) are left out, each with a log line that is also appended to `leftOut`. Throws
// MeasurementExportError when there is nothing to write, an image file is unreadable, or DCMTK
// refuses the document.
QByteArray measurementsSr(const QList<MeasurementPtr> &measurements, const QHash<QString, QByteArray> &files,
                          QStringList *leftOut = nullptr);

// measurementsSr with the files read from the store; an image the store holds no file for is missing.
QCoro::Task<QByteArray> measurementsSrFromStore(QList<MeasurementPtr> measurements, QStringList *leftOut = nullptr);

// Writes the bytes to the path whole or not at all; throws MeasurementExportError naming the path.
void writeExportFile(const QString &path, const QByteArray &bytes);

// The measurement list of MeasurementService::shared() written to `path`; throws
// MeasurementExportError (see above) and leaves any earlier file at the path as it was.
QCoro::Task<> exportMeasurementsCsv(QString path);
// The report's export yields the lines of the measurements it left out.
QCoro::Task<QStringList> exportMeasurementsSr(QString path);

} // namespace tavorin
