/*
 * Turns the visible measurements into a CSV table or a DICOM structured report and writes the
 * result to disk. The CSV path reads the cached statistics alone and takes measurements on
 * resampled planes too. The report path needs the stored image files: it fetches them, reads one
 * Instance per image, builds the measurement groups with DCMTK's TID 1500 template, then walks the
 * finished tree to hang image regions below the values. That walk pairs groups and values by
 * position, so both passes must go through the same list in the same order. Failures raised here
 * are MeasurementExportError, and the target file is written only after the bytes are complete.
 */
#include "toolservices/MeasurementExport.h"

#include "app/Log.h"
#include "store/DicomStore.h"
#include "store/StoreImageAccess.h"
#include "toolkit/annotations/Annotation.h"
#include "toolkit/dicom/DicomFile.h"
#include "toolkit/loading/WadoUriLoader.h"
#include "toolkit/volume/PlaneImage.h"
#include "toolservices/AnnotationTexts.h"

#include <QCoreApplication>
#include <QRectF>
#include <QRegularExpression>
#include <QSaveFile>
#include <QTemporaryDir>
#include <QUuid>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmsr/cmr/tid1500.h>
#include <dcmtk/dcmsr/codes/dcm.h>
#include <dcmtk/dcmsr/codes/sct.h>
#include <dcmtk/dcmsr/codes/ucum.h>
#include <dcmtk/dcmsr/dsrdoc.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

namespace tavorin {

namespace {

// Shared by the CSV header row; the spelling is the DICOM keyword of each UID.
const QString kStudy = QStringLiteral("StudyInstanceUID"), kSeries = QStringLiteral("SeriesInstanceUID"),
              kSop = QStringLiteral("SOPInstanceUID");

// Drops null pointers as well as hidden measurements and keeps the order, so code working on the
// result may dereference without a check.
QList<MeasurementPtr> visibleOnly(const QList<MeasurementPtr> &measurements) {
    QList<MeasurementPtr> out;
    for (const MeasurementPtr &m : measurements)
        if (m && m->visible)
            out << m;
    return out;
}

// The listed measurements a report can point at: those on stored images. One drawn on a plane cut
// from a volume (an MPR view's coronal slice, say) has no image for its region and is left out.
// A measurement left out of the report: logged, and its line kept for the caller to show.
void leaveOut(const MeasurementPtr &m, const QString &why, QStringList *leftOut) {
    // The three texts go in through one arg() call, which substitutes in a single pass: a "%2"
    // inside a uid is not taken for a placeholder.
    const QString line = QStringLiteral("measurement %1 (%2) %3: left out of the report").arg(m->uid, m->annotationData.toolName, why);
    qCInfo(lcApp).noquote() << line;
    if (leftOut)
        *leftOut << line;
}

// Hidden measurements are dropped first and without a word; only visible ones on a plane are
// reported through leaveOut(). With a null leftOut they are still logged.
QList<MeasurementPtr> onStoredImages(const QList<MeasurementPtr> &measurements, QStringList *leftOut = nullptr) {
    QList<MeasurementPtr> out;
    for (const MeasurementPtr &m : visibleOnly(measurements)) {
        if (toolkit::isPlaneImageId(m->imageId())) {
            leaveOut(m, QStringLiteral("is on a resampled plane, not a stored image"), leftOut);
            continue;
        }
        out << m;
    }
    return out;
}

// The 1-based frame of an image id; none when its query is unreadable.
std::optional<int> frameNumber(const QString &imageId) {
    // The loader's frame counts from 0, so 0 becomes 1. A negative result and the largest int both
    // mean "none"; testing for the latter also keeps k + 1 from overflowing.
    const int k = toolkit::WadoUriLoader::frame(imageId);
    return k < 0 || k == std::numeric_limits<int>::max() ? std::nullopt : std::optional<int>(k + 1);
}

// A number as a spreadsheet reads one: an optional minus, digits, an optional fraction.
bool plainNumber(const QString &text) {
    // Static, so the pattern is compiled once. "-3.20" matches; "+5", "1e5" and "-A1" do not and
    // get the apostrophe in csvField().
    static const QRegularExpression number(QStringLiteral("^-?[0-9]+(\\.[0-9]+)?$"));
    return number.match(text).hasMatch();
}

// Outside text (remarks, UIDs of imported files) is a value, never a formula: control
// characters (C0, DEL and C1) other than a line break are dropped, and a field that a spreadsheet
// would start a formula with ("=", "+", "-", "@" or their full-width forms, which an East Asian
// spreadsheet takes for them, even after leading blanks) gets a leading apostrophe unless it is a
// plain number (a negative mean). Quoted when it holds a comma, a quote or a line break.
QString csvField(const QString &raw) {
    // Control characters go first, so that none can stand in front of a formula sign and hide it:
    // a tab followed by "=1+1" becomes "=1+1" and then "'=1+1". Carriage returns are dropped here
    // too, which leaves the line feed as the only line break a field can hold.
    QString text;
    text.reserve(raw.size());
    for (const QChar c : raw)
        if (c == QLatin1Char('\n') || c.category() != QChar::Other_Control)
            text += c;
    // Leading blanks are skipped only for the test; the apostrophe still goes to the very front,
    // so " =A1" becomes "' =A1". A blank or empty text has no first character and passes
    // unchanged.
    const auto first = std::find_if(text.cbegin(), text.cend(), [](QChar c) { return !c.isSpace(); });
    if (first != text.cend() && QStringLiteral("=+-@＝＋－＠").contains(*first) && !plainNumber(text))
        text.prepend(QLatin1Char('\''));
    // Tested after the apostrophe is added, so that it ends up inside the quotes. Inner quotes are
    // doubled: the text 5 "mm", left becomes "5 ""mm"", left".
    if (!text.contains(QLatin1Char(',')) && !text.contains(QLatin1Char('"')) && !text.contains(QLatin1Char('\n')))
        return text;
    QString quoted = text;
    quoted.replace(QLatin1Char('"'), QLatin1String("\"\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

// A statistic's text when it has a number, else empty.
QString statText(const QVariantMap &stats, const char *key) {
    // A measured zero gives "0.00", which is not empty, so callers can use isEmpty() to tell "not
    // measured" from "measured as zero".
    return formatStatValue(stats.value(QLatin1String(key))).value_or(QString());
}

} // namespace

// The order is a contract with the field list in measurementsCsv(), which fills the 22 columns by
// position. A column added, moved or removed here needs the same change there.
QStringList measurementCsvColumns() {
    return {kStudy,           kSeries,        kSop,     QStringLiteral("frame"), QStringLiteral("SeriesNumber"),
            QStringLiteral("InstanceNumber"), QStringLiteral("tool"), QStringLiteral("remark"),
            QStringLiteral("length"),         QStringLiteral("width"), QStringLiteral("radius"),
            QStringLiteral("lengthUnit"),     QStringLiteral("area"), QStringLiteral("areaUnit"),
            QStringLiteral("mean"),           QStringLiteral("stdDev"), QStringLiteral("min"),
            QStringLiteral("max"),            QStringLiteral("value"), QStringLiteral("modalityUnit"),
            QStringLiteral("angle"),          QStringLiteral("angleUnit")};
}

// Works from visibleOnly(), not onStoredImages(), so a measurement on a resampled plane gets its
// row here although the report leaves it out. An empty list still gives the header row.
QByteArray measurementsCsv(const QList<MeasurementPtr> &measurements) {
    QStringList lines{measurementCsvColumns().join(QLatin1Char(','))};
    for (const MeasurementPtr &m : visibleOnly(measurements)) {
        const StoreImageIdParts ids = parseStoreImageId(m->imageId());
        const std::optional<int> frame = frameNumber(m->imageId());
        // Before the statistics are computed this is an empty map: the numeric columns and their
        // units stay empty, but the row is still written.
        const QVariantMap stats = m->annotationData.cachedStat.value_or(QVariantMap());
        // An absent number becomes an empty field, not a 0 that would read as a real frame or
        // series number.
        const auto number = [](const std::optional<int> &n) { return n ? QString::number(*n) : QString(); };
        // The unit columns are filled only when a number stands beside them, so a row never shows
        // "mm" or "HU" next to empty fields.
        const bool hasLength = !statText(stats, "length").isEmpty() || !statText(stats, "width").isEmpty() ||
                               !statText(stats, "radius").isEmpty();
        QString lengthUnit;
        // "radiusUnit" is used only when the statistics have no "unit" key at all; a "unit" that
        // is present but empty is taken as it is.
        if (hasLength)
            lengthUnit = stats.value(QStringLiteral("unit"), stats.value(QStringLiteral("radiusUnit"))).toString();
        const bool hasArea = !statText(stats, "area").isEmpty();
        const bool hasValue = !statText(stats, "mean").isEmpty() || !statText(stats, "stdDev").isEmpty() ||
                              !statText(stats, "min").isEmpty() || !statText(stats, "max").isEmpty() ||
                              !statText(stats, "value").isEmpty();
        const QString angle = statText(stats, "angle");
        // Same order as measurementCsvColumns(); nothing checks the two against each other.
        const QStringList fields{ids.StudyInstanceUID,
                                 ids.SeriesInstanceUID,
                                 ids.SopInstanceUID,
                                 number(frame),
                                 number(m->instanceData.SeriesNumber),
                                 number(m->instanceData.InstanceNumber),
                                 m->annotationData.toolName,
                                 m->remark.value_or(QString()),
                                 statText(stats, "length"),
                                 statText(stats, "width"),
                                 statText(stats, "radius"),
                                 lengthUnit,
                                 statText(stats, "area"),
                                 hasArea ? stats.value(QStringLiteral("areaUnit")).toString() : QString(),
                                 statText(stats, "mean"),
                                 statText(stats, "stdDev"),
                                 statText(stats, "min"),
                                 statText(stats, "max"),
                                 statText(stats, "value"),
                                 hasValue ? stats.value(QStringLiteral("modalityUnit")).toString() : QString(),
                                 angle,
                                 angle.isEmpty() ? QString() : QStringLiteral("deg")};
        // Each field is escaped before joining, so a comma inside a remark cannot shift the
        // columns after it.
        QStringList quoted;
        for (const QString &f : fields)
            quoted << csvField(f);
        lines << quoted.join(QLatin1Char(','));
    }
    // The leading three bytes are the UTF-8 byte order mark, by which spreadsheets recognise the
    // encoding; without it Chinese remarks may be shown garbled. Rows end in CR LF, while a line
    // break within a quoted remark stays a bare LF.
    return QByteArray("\xEF\xBB\xBF") + lines.join(QLatin1String("\r\n")).toUtf8() + "\r\n";
}

// The SOP Instance UIDs in order of first use, each listed once: measurements on images A, B, A
// give A, B. Throws when a visible measurement is neither on a plane nor on an image with a SOP
// Instance UID.
QStringList measuredInstances(const QList<MeasurementPtr> &measurements) {
    QStringList sops;
    for (const MeasurementPtr &m : onStoredImages(measurements)) {
        const QString sop = parseStoreImageId(m->imageId()).SopInstanceUID;
        if (sop.isEmpty())
            throw MeasurementExportError(
                QStringLiteral("measurement %1 is drawn on \"%2\", which is not a stored image").arg(m->uid, m->imageId()));
        if (!sops.contains(sop))
            sops << sop;
    }
    return sops;
}

namespace {

// ---- The structured report ----

OFString ofText(const QString &text) { return OFString(text.toUtf8().constData()); }
QString qText(const OFString &text) { return QString::fromUtf8(text.c_str()); }

DSRCodedEntryValue code(const char *value, const char *scheme, const char *meaning) {
    return DSRCodedEntryValue(value, scheme, meaning);
}

// The "99" prefix is DICOM's convention for a locally defined coding scheme. measurementsSr() also
// declares this scheme in the document, so that a reader can tell whose codes these are.
const char *const kToolScheme = "99TAVORIN";

// The tool's finding: codes of the program's own scheme (a code value holds 16 characters at most).
DSRCodedEntryValue findingCode(const QString &toolName) {
    static const std::map<QString, std::pair<const char *, const char *>> codes{
        {QStringLiteral("Length"), {"LENGTH", "Length measurement"}},
        {QStringLiteral("Bidirectional"), {"BIDIRECTIONAL", "Bidirectional measurement"}},
        {QStringLiteral("EllipticalROI"), {"ELLIPSE", "Elliptical region of interest"}},
        {QStringLiteral("RectangleROI"), {"RECTANGLE", "Rectangular region of interest"}},
        {QStringLiteral("CircleROI"), {"CIRCLE", "Circular region of interest"}},
        {QStringLiteral("PlanarFreehandROI"), {"FREEHAND", "Freehand region of interest"}},
        {QStringLiteral("Probe"), {"PROBE", "Pixel value probe"}},
        {QStringLiteral("Angle"), {"ANGLE", "Angle measurement"}},
        {QStringLiteral("CobbAngle"), {"COBB", "Cobb angle measurement"}},
        {QStringLiteral("ArrowAnnotate"), {"ARROW", "Arrow annotation"}},
    };
    const auto found = codes.find(toolName);
    if (found != codes.end())
        return code(found->second.first, kToolScheme, found->second.second);
    // A tool missing from the table still gets a code: its name cut to 16 characters in capitals,
    // with the full name as the meaning. "SplineMeasurement" would give "SPLINEMEASUREMEN".
    return DSRCodedEntryValue(ofText(toolName.left(16).toUpper()), kToolScheme, ofText(toolName));
}

// Turns the unit text of the statistics into a UCUM code. The match is exact, so a unit with
// anything added to it falls through to "no units" while its number is kept.
DSRCodedEntryValue unitCode(const QString &unit) {
    if (unit == QLatin1String("mm"))
        return CODE_UCUM_Millimeter;
    if (unit == QLatin1String("px"))
        return CODE_UCUM_Pixels;
    // QStringLiteral rather than QLatin1String because of the "²": it is two bytes in UTF-8, which
    // a Latin-1 view would read as two characters and never match.
    if (unit == QStringLiteral("mm²"))
        return code("mm2", "UCUM", "square millimeter");
    if (unit == QStringLiteral("px²"))
        return code("{pixels^2}", "UCUM", "square pixels");
    if (unit == QLatin1String("HU"))
        return code("[hnsf'U]", "UCUM", "Hounsfield unit");
    if (unit == QLatin1String("SUV"))
        return code("{SUVbw}g/ml", "UCUM", "Standardized Uptake Value body weight");
    if (unit == QLatin1String("deg"))
        return CODE_UCUM_Degrees;
    return code("1", "UCUM", "no units"); // "raw" and anything unknown
}

// A shape in image coordinates, as an SCOORD holds it.
struct Shape {
    // The type fixes the number and meaning of the points: a circle is its centre and a point on
    // its edge, an ellipse the two ends of the longer axis and then of the shorter one, and a
    // closed polyline repeats its first point at the end.
    DSRTypes::E_GraphicType type;
    QList<QPointF> points;
};

// One numeric value of a measurement group and where on the image it is taken.
struct Value {
    // The region may be empty when the annotation has too few points; the number is then exported
    // without an image region.
    DSRCodedEntryValue conceptName;
    double number;
    DSRCodedEntryValue unit;
    QList<Shape> region;
};

// What the report needs from one stored image, filled by readInstance(). patientKey is for
// comparing and patientText for error messages. The parsed file is kept because the image library
// reads its dataset later; header owns its own copies of the elements. The unique_ptr members make
// the type move-only.
struct Instance {
    QString study, series, sopClass;
    int frames = 1;
    std::optional<QPointF> pixelSize; // millimetres along x (columns) and y (rows)
    QString patientKey, patientText;
    std::unique_ptr<DcmDataset> header; // patient and study elements
    std::unique_ptr<toolkit::DicomFile> file;
};

// GraphicData is FL, two values a point, with a 16-bit length in explicit VR: an outline of the
// annotations' limit, closed by its first point again, must fit.
static_assert((toolkit::kMaxAnnotationPoints + 1) * 2 * sizeof(Float32) <= 0xFFFF);

// The list must not be empty, since first() is read without a check. Four corners come back as
// five points.
Shape closed(QList<QPointF> points) {
    points << points.first();
    return {DSRTypes::GT_Polyline, points};
}

// The ellipse inside an axis-aligned box: the ends of the longer axis first.
Shape ellipseIn(const QRectF &box) {
    // A box from (0, 0) to (10, 4) has its centre at (5, 2) and gives (0, 2), (10, 2), (5, 0), (5,
    // 4). For a taller box the vertical pair comes first, because an SCOORD ellipse starts with
    // its major axis.
    const QPointF c = box.center();
    QList<QPointF> horizontal{{box.left(), c.y()}, {box.right(), c.y()}}, vertical{{c.x(), box.top()}, {c.x(), box.bottom()}};
    return {DSRTypes::GT_Ellipse, box.width() >= box.height() ? horizontal + vertical : vertical + horizontal};
}

// The measurement's whole drawing; none without enough points.
std::optional<Shape> wholeShape(const Measurement &m, const Instance &image) {
    // A measurement without image points gives an empty list, which fails each need() test below,
    // so the indexing after those tests stays in range.
    const QList<QPointF> p = m.annotationData.imagePoints.value_or(QList<QPointF>());
    const QString &tool = m.annotationData.toolName;
    const auto need = [&](int n) { return p.size() >= n; };
    // For Bidirectional this is the long axis alone; region() supplies the short axis from points
    // 2 and 3.
    if ((tool == QLatin1String("Length") || tool == QLatin1String("Bidirectional")) && need(2))
        return Shape{DSRTypes::GT_Polyline, p.mid(0, 2)};
    // The two points are opposite corners in whatever direction they were dragged; normalized()
    // makes width and height positive before the axes are compared.
    if (tool == QLatin1String("EllipticalROI") && need(2))
        return ellipseIn(QRectF(p[0], p[1]).normalized());
    if (tool == QLatin1String("RectangleROI") && need(2)) {
        const QRectF b = QRectF(p[0], p[1]).normalized();
        return closed({b.topLeft(), b.topRight(), b.bottomRight(), b.bottomLeft()});
    }
    // The radius is in millimetres only when "radiusUnit" says so. Otherwise, or when the image
    // has no pixel spacing, the scale is 1 by 1 and the shape is a true circle in pixels.
    if (tool == QLatin1String("CircleROI") && need(2)) {
        // Round in millimetres: an ellipse in image coordinates when the pixels are not square.
        const QPointF size = m.annotationData.cachedStat.value_or(QVariantMap()).value(QStringLiteral("radiusUnit")) ==
                                     QLatin1String("mm")
                                 ? image.pixelSize.value_or(QPointF(1, 1))
                                 : QPointF(1, 1);
        if (size.x() == size.y())
            return Shape{DSRTypes::GT_Circle, p.mid(0, 2)};
        // The radius is measured in millimetres and then turned back into pixels for each axis.
        // With pixels 0.5 mm wide and 1 mm high and an edge point (6, 4) from the centre, r =
        // hypot(3, 4) = 5 mm, so the half axes are 10 and 5 pixels. A centre of (50, 50) gives a
        // box from (40, 45) to (60, 55).
        const QPointF d = p[1] - p[0];
        const double r = std::hypot(d.x() * size.x(), d.y() * size.y());
        const QPointF half(r / size.x(), r / size.y());
        return ellipseIn(QRectF(p[0] - half, p[0] + half));
    }
    // The outline is thinned before it is closed, so the repeated first point is one that was
    // kept.
    if (tool == QLatin1String("PlanarFreehandROI") && need(3))
        return closed(toolkit::pickPoints(p, toolkit::thinnedOutline(p)));
    if ((tool == QLatin1String("Probe") || tool == QLatin1String("ArrowAnnotate")) && need(1))
        return Shape{DSRTypes::GT_Point, p.mid(0, 1)}; // the probed pixel; the arrow's tip
    if (tool == QLatin1String("Angle") && need(3))
        return Shape{DSRTypes::GT_Polyline, p.mid(0, 3)};
    return std::nullopt; // CobbAngle's two lines: see region()
}

// Picks the part of the drawing that belongs to one statistic: "width" of Bidirectional is the
// second line, and "radius" of CircleROI the line from centre to edge. CobbAngle gives both of its
// lines whatever the key, as the angle lies between them. Other combinations get the whole
// drawing, and too few points give an empty list.
QList<Shape> region(const Measurement &m, const Instance &image, const char *key) {
    const QList<QPointF> p = m.annotationData.imagePoints.value_or(QList<QPointF>());
    const QString &tool = m.annotationData.toolName;
    if (tool == QLatin1String("Bidirectional") && qstrcmp(key, "width") == 0)
        return p.size() >= 4 ? QList<Shape>{{DSRTypes::GT_Polyline, p.mid(2, 2)}} : QList<Shape>{};
    if (tool == QLatin1String("CircleROI") && qstrcmp(key, "radius") == 0)
        return p.size() >= 2 ? QList<Shape>{{DSRTypes::GT_Polyline, p.mid(0, 2)}} : QList<Shape>{};
    if (tool == QLatin1String("CobbAngle"))
        return p.size() >= 4 ? QList<Shape>{{DSRTypes::GT_Polyline, p.mid(0, 2)}, {DSRTypes::GT_Polyline, p.mid(2, 2)}}
                             : QList<Shape>{};
    if (const std::optional<Shape> whole = wholeShape(m, image))
        return {*whole};
    return {};
}

// The measurement's numeric values, each with its concept, unit and region.
QList<Value> values(const Measurement &m, const Instance &image) {
    // measurementsSr() calls this twice for a measurement, once to add the numbers and once to
    // place their regions. Both calls must give the same values in the same order, so the result
    // may depend on nothing but the measurement and its image.
    const QVariantMap stats = m.annotationData.cachedStat.value_or(QVariantMap());
    const QString &tool = m.annotationData.toolName;
    const QString modalityUnit = stats.value(QStringLiteral("modalityUnit")).toString();
    const QString lengthUnit = stats.value(QStringLiteral("unit")).toString();
    // The concept for a probed value follows its unit: attenuation coefficient for HU, SUVbw for
    // SUV, and a general "Quantity" for the rest.
    const DSRCodedEntryValue probed = modalityUnit == QLatin1String("HU")    ? DSRCodedEntryValue(CODE_DCM_AttenuationCoefficient)
                                      : modalityUnit == QLatin1String("SUV") ? DSRCodedEntryValue(CODE_DCM_SUVbw)
                                                                             : code("246205007", "SCT", "Quantity");
    // One row per statistic: its key, concept and unit text. The row order is the order of the
    // numbers within a report group. The same "length" key means the long axis for Bidirectional
    // and a plain length for the other tools.
    const struct {
        const char *key;
        DSRCodedEntryValue conceptName;
        QString unit;
    } table[] = {
        {"length",
         tool == QLatin1String("Bidirectional") ? code("103339001", "SCT", "Long Axis") : code("410668003", "SCT", "Length"),
         lengthUnit},
        {"width", code("103340004", "SCT", "Short Axis"), lengthUnit},
        {"radius", code("131190003", "SCT", "Radius"), stats.value(QStringLiteral("radiusUnit")).toString()},
        {"area", code("42798000", "SCT", "Area"), stats.value(QStringLiteral("areaUnit")).toString()},
        {"mean", code("373098007", "SCT", "Mean"), modalityUnit},
        {"stdDev", code("386136009", "SCT", "Standard Deviation"), modalityUnit},
        {"min", code("255605001", "SCT", "Minimum"), modalityUnit},
        {"max", code("56851009", "SCT", "Maximum"), modalityUnit},
        {"value", probed, modalityUnit},
        {"angle", tool == QLatin1String("CobbAngle") ? code("285285000", "SCT", "Cobb angle") : DSRCodedEntryValue(CODE_DCM_Angle),
         QStringLiteral("deg")},
    };
    QList<Value> out;
    for (const auto &row : table) {
        // A missing key gives an invalid variant and is skipped, as are text that is no number,
        // NaN and infinities. Zero passes and is exported as a measured value.
        const QVariant v = stats.value(QLatin1String(row.key));
        bool ok = false;
        const double number = v.toDouble(&ok);
        if (!v.isValid() || v.isNull() || !ok || !std::isfinite(number))
            continue;
        // The region is looked up by the row's key, so two values of one measurement can point at
        // different lines.
        out << Value{row.conceptName, number, unitCode(row.unit), region(m, image, row.key)};
    }
    return out;
}

// A decimal string of at most 16 characters, as close to the number as that allows.
OFString decimalString(double number) {
    // DICOM's DS type allows 16 characters including sign, point and exponent, so precision is
    // lowered until the text fits. -0.12345678901234567 takes 18 characters with 15 digits and 17
    // with 14; with 13 digits "-0.1234567890123" has exactly 16. A short number such as 12.5 fits
    // at the first try.
    for (int digits = 15; digits > 1; --digits) {
        const QString text = QString::number(number, 'g', digits);
        if (text.size() <= 16)
            return ofText(text);
    }
    return ofText(QString::number(number, 'g', 1));
}

// A DICOM UID for the measurement's uid: the UUID form when it is a UUID, else a new one.
OFString trackingUid(const QString &uid) {
    // A uid that is a UUID gives the same tracking UID in each export, so a reader can recognise
    // the measurement again. Another uid gets a freshly generated one each time.
    const QUuid uuid = QUuid::fromString(uid);
    if (!uuid.isNull()) {
        // 2.25. followed by the UUID's 128 bits as a decimal number.
        const QByteArray bytes = uuid.toRfc4122();
        // Long arithmetic, since 128 bits exceed the built-in integers: each byte multiplies the
        // number so far by 256 and adds itself. With {999999999} and the byte 5, 255999999749
        // splits into the digit 999999749 and the carry 255, giving {999999749, 255}. The products
        // fit easily in 64 bits.
        QList<quint32> digits{0}; // base 10^9, least significant first
        for (const char byte : bytes) {
            quint64 carry = quint8(byte);
            for (quint32 &d : digits) {
                const quint64 v = quint64(d) * 256 + carry;
                d = quint32(v % 1000000000u);
                carry = v / 1000000000u;
            }
            // What is left of the carry becomes a new, higher digit; without this the number would
            // lose its top part.
            while (carry) {
                digits << quint32(carry % 1000000000u);
                carry /= 1000000000u;
            }
        }
        // The highest digit is written without padding, as a UID component may not start with a
        // zero; the lower ones are padded to nine places. {5, 1} gives "1000000005", where no
        // padding would give "15".
        QString text = QString::number(digits.last());
        for (qsizetype i = digits.size() - 2; i >= 0; --i)
            text += QStringLiteral("%1").arg(digits[i], 9, 10, QLatin1Char('0'));
        // At most 39 decimal digits follow the five characters of "2.25.", 44 in all, within the
        // 64 that a UID may have.
        return ofText(QStringLiteral("2.25.") + text);
    }
    // DCMTK writes the UID into the caller's buffer; the returned pointer is copied into the
    // OFString before the buffer goes out of scope.
    char buffer[100];
    return dcmGenerateUniqueIdentifier(buffer, SITE_INSTANCE_UID_ROOT);
}

// An absent element gives an empty string, since the status is not looked at; callers test for
// empty. trimmed() removes the padding that DICOM adds to reach an even length.
QString stringOf(DcmItem &item, const DcmTagKey &tag) {
    OFString value;
    item.findAndGetOFStringArray(tag, value);
    return QString::fromLatin1(value.c_str()).trimmed();
}

// Besides passing on DCMTK's own status, this is how the code raises its own faults: tree calls
// that answer 0 instead of a condition are reported by handing in EC_IllegalCall.
void check(const OFCondition &status, const QString &what) {
    if (status.bad())
        throw MeasurementExportError(QStringLiteral("cannot write the structured report: %1 (%2)").arg(what, QString::fromUtf8(status.text())));
}

// Parses one stored file and gathers what the report takes from it. A parse error is turned into a
// MeasurementExportError naming the image; the export errors thrown inside the block are of
// another type and pass through the catch.
Instance readInstance(const QString &sop, const QByteArray &bytes) {
    Instance out;
    try {
        out.file = std::make_unique<toolkit::DicomFile>(toolkit::DicomFile::parse(bytes));
        // The dataset belongs to out.file; the reference is valid only as long as that object
        // lives.
        DcmItem &item = *out.file->dataSet().raw();
        out.study = stringOf(item, DCM_StudyInstanceUID);
        out.series = stringOf(item, DCM_SeriesInstanceUID);
        out.sopClass = stringOf(item, DCM_SOPClassUID);
        // A missing, unreadable or non-positive frame count is treated as a single-frame image.
        Sint32 frames = 1;
        if (item.findAndGetSint32(DCM_NumberOfFrames, frames).good() && frames > 1)
            out.frames = frames;
        // Pixel Spacing holds the distance between rows first, which is the step along y, so the
        // two are swapped: 0.5 then 0.25 becomes (0.25, 0.5). Both must be above zero because
        // wholeShape() divides by them.
        Float64 rowSpacing = 0, columnSpacing = 0;
        if (item.findAndGetFloat64(DCM_PixelSpacing, rowSpacing, 0).good() &&
            item.findAndGetFloat64(DCM_PixelSpacing, columnSpacing, 1).good() && rowSpacing > 0 && columnSpacing > 0)
            out.pixelSize = QPointF(columnSpacing, rowSpacing);
        // The "id:" and "name:" prefixes keep an ID from matching a name that reads the same. The
        // issuer is part of the key because two institutions may give the same ID to different
        // people; without an ID, name and birth date stand in.
        const QString id = stringOf(item, DCM_PatientID), issuer = stringOf(item, DCM_IssuerOfPatientID);
        const QString name = stringOf(item, DCM_PatientName), birth = stringOf(item, DCM_PatientBirthDate);
        out.patientKey = id.isEmpty() ? QStringLiteral("name:") + name + QLatin1Char('|') + birth
                                      : QStringLiteral("id:") + id + QLatin1Char('|') + issuer;
        out.patientText = id.isEmpty() ? QStringLiteral("no patient ID, name \"%1\"").arg(name)
                                       : QStringLiteral("patient ID \"%1\"").arg(id);
        // These UIDs go into the image references and the evidence list, so the export stops here
        // rather than write a report with incomplete references.
        if (out.sopClass.isEmpty() || out.study.isEmpty() || out.series.isEmpty())
            throw MeasurementExportError(QStringLiteral("the stored image %1 lacks its SOP class, study or series UID").arg(sop));
        // The patient and study elements, in UTF-8 as the report is.
        out.header = std::make_unique<DcmDataset>();
        // The character set is copied along with the text because convertToUTF8() needs it to know
        // what the bytes mean.
        const DcmTagKey tags[] = {DCM_SpecificCharacterSet, DCM_PatientName,  DCM_PatientID,      DCM_IssuerOfPatientID,
                                  DCM_PatientBirthDate,     DCM_PatientSex,   DCM_PatientAge,     DCM_PatientSize,
                                  DCM_PatientWeight,        DCM_StudyInstanceUID, DCM_StudyDate,  DCM_StudyTime,
                                  DCM_ReferringPhysicianName, DCM_StudyID,  DCM_AccessionNumber, DCM_StudyDescription};
        // Elements the image lacks are skipped. The others are cloned because insert() hands
        // ownership to the header, while the originals stay with the file's dataset.
        for (const DcmTagKey &tag : tags) {
            DcmElement *element = nullptr;
            if (item.findAndGetElement(tag, element).good() && element)
                out.header->insert(static_cast<DcmElement *>(element->clone()));
        }
        if (out.header->convertToUTF8().bad()) {
            // Text outside its declared character set: most such files hold Latin-1.
            out.header->putAndInsertString(DCM_SpecificCharacterSet, "ISO_IR 100");
            if (out.header->convertToUTF8().bad())
                throw MeasurementExportError(
                    QStringLiteral("the stored image %1 has patient or study text in a character set that cannot be read").arg(sop));
        }
        // The text is UTF-8 from here on; measurementsSr() declares the report's character set
        // itself.
        out.header->findAndDeleteElement(DCM_SpecificCharacterSet);
    } catch (const toolkit::DicomParseError &e) {
        throw MeasurementExportError(QStringLiteral("the stored file of image %1 cannot be read: %2").arg(sop, QString::fromUtf8(e.what())));
    }
    return out;
}

// Adds the value's image region below the current content item: an SCOORD per shape, each
// selected from the image (and its frame in a multi-frame image). The cursor moves only down and
// back up, so it ends on the item it started on without a search of the tree.
void addRegion(DSRDocumentTree &tree, const QList<Shape> &shapes, const QString &sop, const Instance &image, int frame) {
    // Leaves two levels below the current item for each shape: the coordinates and, below them,
    // the image they were selected from. No shapes means nothing is added and the cursor does not
    // move.
    for (const Shape &shape : shapes) {
        // addContentItem() moves the cursor to the new item and returns its node number, 0 on
        // failure. The next item therefore lands below the coordinates, not beside them.
        if (tree.addContentItem(DSRTypes::RT_inferredFrom, DSRTypes::VT_SCoord, DSRTypes::AM_belowCurrent) == 0)
            check(EC_IllegalCall, QStringLiteral("an image region cannot be added"));
        DSRSpatialCoordinatesValue coordinates(shape.type);
        for (const QPointF &p : shape.points) {
            // Tested after the cast: a double such as 1e300 is finite but becomes infinite as a
            // Float32.
            if (!std::isfinite(Float32(p.x())) || !std::isfinite(Float32(p.y())))
                check(EC_IllegalCall, QStringLiteral("an image region of %1 lies outside any image").arg(sop));
            coordinates.getGraphicDataList().addItem(Float32(p.x()), Float32(p.y()));
        }
        check(tree.getCurrentContentItem().setSpatialCoordinates(coordinates), QStringLiteral("image region"));
        if (tree.addContentItem(DSRTypes::RT_selectedFrom, DSRTypes::VT_Image, DSRTypes::AM_belowCurrent) == 0)
            check(EC_IllegalCall, QStringLiteral("an image reference cannot be added"));
        DSRImageReferenceValue reference(ofText(image.sopClass), ofText(sop));
        // A frame number is given only for multi-frame images, where the reference would otherwise
        // mean all frames.
        if (image.frames > 1)
            reference.getFrameList().addItem(Sint32(frame));
        check(tree.getCurrentContentItem().setImageReference(reference),
              QStringLiteral("reference to image %1 of SOP class %2").arg(sop, image.sopClass));
        // The first goUp() leads from the image to its coordinates, the second back to the value.
        // The next shape and the caller's gotoNext() both rely on the cursor standing there again.
        if (tree.goUp() == 0 || tree.goUp() == 0)
            check(EC_IllegalCall, QStringLiteral("an image region's item is lost"));
    }
}

// DCMTK writes the complete file, with its meta header, to a path, so the bytes make a detour
// through a temporary folder. The folder and the report in it are removed when dir is destroyed;
// saved is declared after dir and is therefore closed first.
QByteArray partTenBytes(DSRDocument &document) {
    DcmFileFormat file;
    check(document.write(*file.getDataset()), QStringLiteral("the document"));
    QTemporaryDir dir;
    if (!dir.isValid())
        throw MeasurementExportError(QStringLiteral("cannot write the structured report: no temporary folder"));
    const QString path = dir.filePath(QStringLiteral("report.dcm"));
    check(file.saveFile(path.toLocal8Bit().constData(), EXS_LittleEndianExplicit), QStringLiteral("the file"));
    QFile saved(path);
    if (!saved.open(QIODevice::ReadOnly))
        throw MeasurementExportError(QStringLiteral("cannot read back the structured report at %1").arg(path));
    return saved.readAll();
}

} // namespace

// Takes the files by SOP Instance UID. The steps depend on each other: choose the measurements,
// read their images, check the patient, choose the study, fill the template, convert it to a
// document, add the regions, then set the header data. leftOut may be null.
QByteArray measurementsSr(const QList<MeasurementPtr> &measurements, const QHash<QString, QByteArray> &files,
                          QStringList *leftOut) {
    QList<MeasurementPtr> listed;
    QStringList missing;
    for (const MeasurementPtr &m : onStoredImages(measurements, leftOut)) {
        const QString sop = parseStoreImageId(m->imageId()).SopInstanceUID;
        // A measurement without a SOP Instance UID is let through on purpose: measuredInstances()
        // below then throws with a message naming it, instead of it being counted as a missing
        // file.
        if (!sop.isEmpty() && !files.contains(sop)) {
            leaveOut(m, QStringLiteral("is on image %1, whose stored file is gone").arg(sop), leftOut);
            if (!missing.contains(sop))
                missing << sop;
            continue;
        }
        listed << m;
    }
    // Checked before the general case, so that a mix of missing files and plane measurements is
    // reported as missing files.
    if (listed.isEmpty() && !missing.isEmpty())
        throw MeasurementExportError(QStringLiteral("the images of the listed measurements are not in the store (%1)")
                                         .arg(missing.join(QLatin1String(", "))));
    // Nothing is left and no file is missing: either nothing was visible, or what was visible lies
    // on planes. The message tells the two apart.
    if (listed.isEmpty())
        throw MeasurementExportError(visibleOnly(measurements).isEmpty()
                                         ? QStringLiteral("there are no listed measurements to export")
                                         : QStringLiteral("the listed measurements are all on MPR planes, which a "
                                                          "report cannot point at; export them as CSV"));
    // listed is not empty and was already filtered, so this gives at least one UID and the first()
    // calls below are valid.
    const QStringList sops = measuredInstances(listed);

    // The references and pointers taken from this map below stay valid because nothing is added or
    // erased after this loop.
    std::map<QString, Instance> images;
    for (const QString &sop : sops)
        images.emplace(sop, readInstance(sop, files.value(sop)));
    const Instance &first = images.at(sops.first());
    // Comparing each image with the first is enough, since equal keys mean the same patient
    // throughout.
    for (const QString &sop : sops)
        if (images.at(sop).patientKey != first.patientKey)
            throw MeasurementExportError(
                QStringLiteral("the measurements are on images of different patients (%1 in image %2, %3 in image %4); "
                               "export the measurements of one patient at a time")
                    .arg(first.patientText, sops.first(), images.at(sop).patientText, sop));

    // The study with the most measurements, the earliest measured of equals.
    QHash<QString, int> perStudy;
    // QHash has no defined order, so the order of first appearance is kept separately to settle
    // ties the same way each time.
    QStringList studyOrder;
    for (const MeasurementPtr &m : listed) {
        const QString study = images.at(parseStoreImageId(m->imageId()).SopInstanceUID).study;
        if (!perStudy.contains(study))
            studyOrder << study;
        ++perStudy[study];
    }
    QString study = studyOrder.first();
    // The strict comparison keeps the earlier study on a tie: counts of 2 and 2 choose the first,
    // 2 and 3 the second.
    for (const QString &s : studyOrder)
        if (perStudy.value(s) > perStudy.value(study))
            study = s;
    // The first image of the chosen study supplies the report's patient and study data. It is
    // found without fail, because the study was itself taken from one of these images.
    const Instance *header = nullptr;
    for (const QString &sop : sops)
        if (!header && images.at(sop).study == study)
            header = &images.at(sop);

    char buffer[100];
    TID1500_MeasurementReport report(CMR_CID7021::ImagingMeasurementReport);
    check(report.setLanguage(CID5000_Languages::English_US), QStringLiteral("language"));
    check(report.getObservationContext().addDeviceObserver(dcmGenerateUniqueIdentifier(buffer, SITE_INSTANCE_UID_ROOT),
                                                             "Tavorin", "Tavorin", "Tavorin"),
          QStringLiteral("observer"));
    check(report.addProcedureReported(DSRCodedEntryValue(CODE_SCT_ImagingProcedure)), QStringLiteral("procedure"));
    // The library and a group in it must exist before image entries can be added.
    check(report.getImageLibrary().createNewImageLibrary(), QStringLiteral("image library"));
    check(report.getImageLibrary().addImageGroup(), QStringLiteral("image library"));
    for (const QString &sop : sops) {
        // An image that offers no descriptors to list is accepted; any other bad status stops the
        // export.
        const OFCondition added =
            report.getImageLibrary().addImageEntry(*images.at(sop).file->dataSet().raw(), TID1600_ImageLibrary::withAllDescriptors);
        if (added != CMR_EC_NoImageLibraryEntryDescriptorsToBeAdded)
            check(added, QStringLiteral("image library entry of %1").arg(sop));
    }
    // One group per listed measurement, in list order. The later walk finds each measurement's
    // group by that order alone.
    for (const MeasurementPtr &m : listed) {
        const QString sop = parseStoreImageId(m->imageId()).SopInstanceUID;
        check(report.addIndividualMeasurements(), QStringLiteral("measurement group"));
        CMR_TID1501_in_TID1500 &group = report.getIndividualMeasurements();
        // The readable identifier is the tool name and the uid, as in "Length" followed by the
        // uid; the UID set next is the one for machines.
        check(group.setTrackingIdentifier(ofText(QStringLiteral("%1 %2").arg(m->annotationData.toolName, m->uid))),
              QStringLiteral("tracking identifier of %1").arg(m->uid));
        check(group.setTrackingUniqueIdentifier(trackingUid(m->uid)), QStringLiteral("tracking UID of %1").arg(m->uid));
        check(group.setFinding(findingCode(m->annotationData.toolName)), QStringLiteral("finding of %1").arg(m->uid));
        for (const Value &v : values(*m, images.at(sop))) {
            CMR_TID1501_in_TID1500::MeasurementValue value(decimalString(v.number), CID7181_AbstractMultiDimensionalImageModelComponentUnits(v.unit), OFFalse);
            // The full double travels beside the decimal string, which may have been shortened to
            // 16 characters.
            value.setFloatingPointRepresentation(v.number, OFFalse);
            check(group.addMeasurement(CID7469_GenericIntensityAndSizeMeasurements(v.conceptName), value, OFTrue, OFFalse),
                  QStringLiteral("a value of %1").arg(m->uid));
        }
        if (m->remark && !m->remark->isEmpty())
            check(group.addQualitativeEvaluation(CODE_DCM_Comment, ofText(*m->remark), OFFalse),
                  QStringLiteral("remark of %1").arg(m->uid));
    }

    DSRDocument document;
    // The second argument expands the included templates into ordinary nodes, so the cursor below
    // can step into the measurement groups and add items there.
    check(document.setTreeFromRootTemplate(report, OFTrue), QStringLiteral("the report's content"));
    // The template makes an Enhanced SR; the regions' image references need no more, and the
    // Comprehensive 3D SR leaves room for 3D coordinates.
    check(document.changeDocumentType(DSRTypes::DT_Comprehensive3DSR), QStringLiteral("document type"));

    // The regions: below each value of a group, or below its finding when it has none.
    DSRDocumentTree &tree = document.getTree();
    // The search for the first group starts at the root; gotoNamedNode() returns 0 when there is
    // none, which the loop reports.
    tree.gotoRoot();
    size_t groupNode = tree.gotoNamedNode(CODE_DCM_MeasurementGroup);
    for (const MeasurementPtr &m : listed) {
        if (groupNode == 0)
            check(EC_IllegalCall, QStringLiteral("measurement group of %1 not found").arg(m->uid));
        const QString sop = parseStoreImageId(m->imageId()).SopInstanceUID;
        const Instance &image = images.at(sop);
        // An image id without a readable frame stands for the first one. For a single-frame image
        // the number is only checked, not written.
        const int frame = frameNumber(m->imageId()).value_or(1);
        // A reference to a frame the image does not have would point at nothing: frame 5 of a
        // 3-frame image stops the export.
        if (frame > image.frames)
            check(EC_IllegalCall, QStringLiteral("measurement %1 names frame %2 of image %3, which has %4")
                                      .arg(m->uid).arg(frame).arg(sop).arg(image.frames));
        // The same call that filled the group, so value i belongs to the i-th numeric item below
        // it.
        const QList<Value> vals = values(*m, image);
        // The group's values and finding, counted first and then walked again to add below them;
        // the walk stays within the group, so each group costs its own size.
        qsizetype numbers = 0;
        bool finding = false;
        const auto isFinding = [&tree] {
            const DSRContentItem &item = tree.getCurrentContentItem();
            return item.getValueType() == DSRTypes::VT_Code && item.getConceptName() == DSRCodedEntryValue(CODE_DCM_Finding);
        };
        // goDown() goes to the group's first child, gotoNext() steps through its siblings and
        // returns 0 after the last, and goUp() returns to the group.
        if (tree.goDown()) {
            do {
                if (tree.getCurrentContentItem().getValueType() == DSRTypes::VT_Num)
                    ++numbers;
                else if (isFinding())
                    finding = true;
            } while (tree.gotoNext());
            tree.goUp();
        }
        // A differing count would put regions below the wrong numbers or run past the end of vals
        // in the next walk.
        if (numbers != vals.size())
            check(EC_IllegalCall, QStringLiteral("the values of %1 are not where they were added").arg(m->uid));
        if ((numbers > 0 || finding) && tree.goDown()) {
            qsizetype i = 0;
            do {
                // addRegion() returns the cursor to this item, so gotoNext() goes on with the
                // value's next sibling and not with the new coordinates. The finding takes a
                // region only when the group has no numbers, as an arrow without statistics does.
                if (tree.getCurrentContentItem().getValueType() == DSRTypes::VT_Num)
                    addRegion(tree, vals[i++].region, sop, image, frame);
                else if (numbers == 0 && isFinding())
                    addRegion(tree, region(*m, image, ""), sop, image, frame);
            } while (tree.gotoNext());
            tree.goUp();
        }
        // The node number proves that the cursor is back on the group; from anywhere else the
        // search for the next group would start in the wrong place.
        if (tree.getNodeID() != groupNode)
            check(EC_IllegalCall, QStringLiteral("measurement group of %1 lost while adding its regions").arg(m->uid));
        // OFFalse keeps the search on the groups' own level instead of descending into the content
        // just walked.
        groupNode = tree.gotoNextNamedNode(CODE_DCM_MeasurementGroup, OFFalse);
    }

    // Taking over the patient and study data makes the report part of the chosen study; the new
    // series is then opened within that study.
    check(document.readStudyData(*header->header), QStringLiteral("patient and study"));
    document.createNewSeries();
    // Matches ofText(), which supplies remarks and names as UTF-8, and the header converted in
    // readInstance().
    check(document.setSpecificCharacterSetType(DSRTypes::CS_UTF8), QStringLiteral("character set"));
    check(document.setSeriesDescription("Measurements"), QStringLiteral("series description"));
    check(document.setManufacturer("Tavorin"), QStringLiteral("manufacturer"));
    if (const QString version = QCoreApplication::applicationVersion(); !version.isEmpty())
        check(document.setSoftwareVersions(ofText(version)), QStringLiteral("software version"));
    check(document.setSeriesNumber("999"), QStringLiteral("series number"));
    check(document.setInstanceNumber("1"), QStringLiteral("instance number"));
    // addItem() makes the new scheme the current one, and the two calls after it fill in that
    // entry.
    check(document.getCodingSchemeIdentification().addItem(kToolScheme), QStringLiteral("coding scheme"));
    check(document.getCodingSchemeIdentification().setCodingSchemeName("Tavorin measurement tools"), QStringLiteral("coding scheme"));
    check(document.getCodingSchemeIdentification().setCodingSchemeResponsibleOrganization("Tavorin"), QStringLiteral("coding scheme"));
    // Each referenced image is listed as evidence: those of the report's own study as current
    // evidence, those of the patient's other studies as pertinent other evidence.
    for (const QString &sop : sops) {
        const Instance &image = images.at(sop);
        DSRSOPInstanceReferenceList &evidence = image.study == study ? document.getCurrentRequestedProcedureEvidence()
                                                                     : document.getPertinentOtherEvidence();
        check(evidence.addItem(ofText(image.study), ofText(image.series), ofText(image.sopClass), ofText(sop)),
              QStringLiteral("evidence %1").arg(sop));
    }
    // The document is marked complete only after its content and header are filled, and just
    // before it is written.
    check(document.completeDocument(), QStringLiteral("completion"));
    return partTenBytes(document);
}

// The list is taken by value so that the coroutine owns it across its suspensions. leftOut is only
// a pointer and must outlive the task.
QCoro::Task<QByteArray> measurementsSrFromStore(QList<MeasurementPtr> measurements, QStringList *leftOut) {
    QHash<QString, QByteArray> files;
    for (const QString &sop : measuredInstances(measurements)) {
        // An image whose file is gone leaves its measurements out; any other store fault fails the export.
        if (!co_await DicomStore::shared().hasBinary(sop))
            continue;
        try {
            // A file that disappears between hasBinary() and this read is a store fault and fails
            // the export; it is not treated as left out.
            files.insert(sop, co_await DicomStore::shared().getBinary(sop));
        } catch (const StoreError &e) {
            throw MeasurementExportError(
                QStringLiteral("the image %1 of a measurement cannot be read from the store: %2").arg(sop, e.message()));
        }
    }
    // Images skipped above are absent from files, by which measurementsSr() recognises their
    // measurements and adds them to leftOut.
    co_return measurementsSr(measurements, files, leftOut);
}

// QSaveFile writes beside the target and replaces it only in commit(), so a full disk or a failed
// write leaves an existing file at that path as it was. A short write counts as a failure.
void writeExportFile(const QString &path, const QByteArray &bytes) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        throw MeasurementExportError(QStringLiteral("cannot write %1: %2").arg(path, file.errorString()));
}

// Awaits nothing itself; as a coroutine it hands a write error to whoever awaits the task, as the
// report export does.
QCoro::Task<> exportMeasurementsCsv(QString path) {
    writeExportFile(path, measurementsCsv(MeasurementService::shared().measurements()));
    co_return;
}

// leftOut lives in the coroutine's frame, so the pointer stays valid while the store is awaited.
// The file is written last: a report that fails leaves the target untouched. The returned lines
// name the measurements the caller should mention as missing.
QCoro::Task<QStringList> exportMeasurementsSr(QString path) {
    QStringList leftOut;
    const QByteArray bytes = co_await measurementsSrFromStore(MeasurementService::shared().measurements(), &leftOut);
    writeExportFile(path, bytes);
    co_return leftOut;
}

} // namespace tavorin
