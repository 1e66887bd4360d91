/*
 * Keeps a list of measurements in step with the drawings held by AnnotationState, and turns
 * measurements into JSON and back for the saved report. A new drawing first gets a record through
 * onAdded; onCompleted asks for a remark and makes the record visible; later edits reach it
 * through a delayed copy, and a removed drawing takes its record with it. m_dataMap finds records
 * by uid while m_order keeps their order, so both must always change together. A restored report
 * takes the same path through onAdded, with m_rebuilding handing over the finished record. The
 * counters m_changes and m_coveredChanges tell whether work is unsaved. Nothing is followed until
 * init has run.
 */
#include "toolservices/MeasurementService.h"

#include "toolkit/volume/PlaneImage.h"

#include "analytics/AnalyticsService.h"
#include "app/Async.h"
#include "app/ErrorRouting.h"
#include "app/Errors.h"
#include "app/Log.h"
#include "displaysets/DisplaySetService.h"
#include "i18n/Localisation.h"
#include "imaging/ObservableValue.h"
#include "imaging/ViewportGridService.h"
#include "store/DicomStore.h"
#include "store/StoreImageAccess.h"
#include "toolkit/annotations/Annotation.h"
#include "toolkit/loading/Image.h"
#include "toolkit/loading/Metadata.h"
#include "toolkit/tools/AnnotationTool.h"
#include "toolservices/AnnotationTexts.h"
#include "toolservices/ToolGroupService.h"
#include "toolservices/ToolbarService.h"

#include <QDateTime>
#include <QJsonArray>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <limits>

namespace tavorin {

namespace {

using toolkit::AnnotationState;

// Tool names to translation keys. A tool without an entry gives an empty key in groupNameKey, so a
// new measuring tool needs a line here to get a group title.
const QHash<QString, QString> &groupNameKeys() {
    static const QHash<QString, QString> keys{
        {"Angle", "measurement.angle"},
        {"ArrowAnnotate", "measurement.arrowAnnotate"},
        {"Bidirectional", "measurement.bidirectional"},
        {"CircleROI", "measurement.circleROI"},
        {"CobbAngle", "measurement.cobbAngle"},
        {"EllipticalROI", "measurement.ellipticalROI"},
        {"Length", "measurement.length"},
        {"PlanarFreehandROI", "measurement.planarFreehandROI"},
        {"Probe", "measurement.probe"},
        {"RectangleROI", "measurement.rectangleROI"},
    };
    return keys;
}

// A statistic that is present, a number and not zero, with the unit field it needs.
std::optional<QString> statRow(const QVariantMap &stats, const char *value, const char *unitField) {
    const QVariant v = stats.value(QLatin1String(value));
    if (!v.isValid() || v.isNull())
        return std::nullopt;
    // A number whose unit is unknown says nothing, so a "mean" without a "modalityUnit" gives no
    // row. A null unitField skips this test.
    if (unitField && stats.value(QLatin1String(unitField)).toString().isEmpty())
        return std::nullopt;
    bool ok = false;
    const double number = v.toDouble(&ok);
    if (!ok || number == 0 || !std::isfinite(number))
        return std::nullopt;
    return formatStatValue(v);
}

// An absent number is written as JSON null, which readOptionalInt reads back as absent.
QJsonValue optionalInt(const std::optional<int> &value) { return value ? QJsonValue(*value) : QJsonValue(); }

// Throws a refusal naming the field when `value` is not of the kind asked for.
[[noreturn]] void badField(const QString &field) {
    throw Error(QStringLiteral("measurement field \"%1\" is missing or of the wrong type").arg(field));
}

// Absent and null both mean "no number"; anything else must be a whole number that fits an int. So
// 3 and 3.0 pass, while 3.5 and the text "3" are refused.
std::optional<int> readOptionalInt(const QJsonObject &object, const QString &key, const QString &field) {
    const QJsonValue v = object.value(key);
    if (v.isUndefined() || v.isNull())
        return std::nullopt;
    const double n = v.toDouble();
    if (!v.isDouble() || n != std::floor(n) || n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max())
        badField(field);
    return int(n);
}

// Text that may be left out reads as empty when it is absent or null; required text throws
// instead. An empty string passes even when required, so a caller that needs content must test for
// it.
QString readText(const QJsonObject &object, const QString &key, const QString &field, bool required) {
    const QJsonValue v = object.value(key);
    if (v.isString())
        return v.toString();
    if (!required && (v.isUndefined() || v.isNull()))
        return {};
    badField(field);
}

// Beyond any image or patient extent in mm.
constexpr double kMaxCoordinate = 1e6;

// A list of points of `n` finite numbers each, within the bound above. The count is held to the
// annotations' limit by the tool's check (an outline is thinned to it).
QList<QList<double>> readPoints(const QJsonValue &value, int n, const QString &field) {
    if (!value.isArray())
        badField(field);
    QList<QList<double>> points;
    for (const QJsonValue &p : value.toArray()) {
        const QJsonArray numbers = p.toArray();
        // toArray turns a non-array into an empty list, so the kind is tested too and not only the
        // count.
        if (!p.isArray() || numbers.size() != n)
            badField(field);
        QList<double> point;
        for (const QJsonValue &x : numbers) {
            // Written as a negated "within the bound" so that a NaN, which fails every comparison,
            // is refused too. 1000000 passes, 1000000.5 does not.
            if (!x.isDouble() || !(std::abs(x.toDouble()) <= kMaxCoordinate))
                badField(field);
            point << x.toDouble();
        }
        points << point;
    }
    return points;
}

// Image coordinates -> patient coordinates (mm) through the image's plane, when it is known.
std::optional<QList<std::array<double, 3>>> worldPoints(const QString &imageId, const QList<QPointF> &points) {
    const auto plane = toolkit::Metadata::get<toolkit::ImagePlaneModule>(toolkit::modules::imagePlane, imageId);
    // Without both position and orientation there is no patient space to map to; the caller then
    // stores no patient points at all.
    if (!plane || !plane->imagePositionPatient || !plane->imageOrientationPatient)
        return std::nullopt;
    const auto &o = *plane->imagePositionPatient;
    const auto &d = *plane->imageOrientationPatient;
    // An image without pixel spacing is mapped as if its pixels were 1 mm wide and high.
    const double dx = plane->columnPixelSpacing.value_or(1);
    const double dy = plane->rowPixelSpacing.value_or(1);
    QList<std::array<double, 3>> world;
    for (const QPointF &p : points) {
        // Pixel centres sit at +0.5; the position is the centre of the first pixel.
        const double x = (p.x() - 0.5) * dx;
        const double y = (p.y() - 0.5) * dy;
        // d[0..2] is the patient direction of growing x, d[3..5] that of growing y. With spacing
        // 0.5, orientation (1,0,0,0,1,0) and position (100,50,30), the image point (10.5,20.5)
        // gives x = 5 and y = 10, so (105,60,30).
        world.append({o[0] + x * d[0] + y * d[3], o[1] + x * d[1] + y * d[4], o[2] + x * d[2] + y * d[5]});
    }
    return world;
}

// The loaded series whose volume a plane image id was cut from.
SeriesPtr seriesOfPlane(const QString &imageId) {
    // Null both for an id that names no plane and for a plane whose volume belongs to no loaded
    // series; onAdded lists neither.
    const auto plane = toolkit::parsePlaneImageId(imageId);
    if (!plane)
        return nullptr;
    for (const SeriesPtr &series : DisplaySetService::shared().allSeriesDisplaySets())
        if (series->volumeId() == plane->first)
            return series;
    return nullptr;
}

// Marks a saved image id as built with escaped UIDs. Reports saved before UIDs were escaped hold
// them as they were, and without the mark: the text alone cannot tell the two apart, since the
// old id of a UID holding "%2F" reads as the escaped id of one holding "/".
const QString kEscapedIdKey = QStringLiteral("referencedImageIdEscaped");

// An image id of a report saved before UIDs were escaped, in today's form: the ids of stored
// images, and the volume a plane id names.
QString imageIdFromOldForm(const QString &imageId) {
    const auto plane = toolkit::parsePlaneImageId(imageId);
    if (!plane)
        return storeImageIdFromOldForm(imageId);
    const qsizetype at = imageId.indexOf(plane->first); // right after the scheme
    // Only the volume's part is rewritten; the text before and after it is kept as saved.
    return imageId.left(at) + volumeIdFromOldForm(plane->first) + imageId.mid(at + plane->first.size());
}

// Refuses a stored measurement that its tool could not draw (unknown tool, wrong point count).
// An outline of more points than an annotation holds (saved before drawing was bounded) is
// thinned to the limit, its patient coordinates with it, so that the drawing stays.
void fitToTool(Measurement &m) {
    // The tool is built only to ask how many points it takes. The cast gives null both for an
    // unknown name and for a tool that does not draw.
    const std::unique_ptr<toolkit::Tool> tool = ToolGroupService::createConfiguredTool(m.annotationData.toolName);
    const auto *drawing = dynamic_cast<const toolkit::AnnotationTool *>(tool.get());
    if (!drawing)
        throw Error(QStringLiteral("no drawing tool \"%1\"").arg(m.annotationData.toolName));
    MeasurementAnnotationData &data = m.annotationData;
    // Taken before any thinning, so the log line and the refusal below name the count that was
    // saved.
    const qsizetype count = data.imagePoints ? data.imagePoints->size() : 0;
    const toolkit::PointCount wanted = drawing->pointCount();
    // Only tools with an open-ended point count are thinned. A tool with a fixed count, given too
    // many points, is refused by the check at the end.
    if (wanted.orMore && count > toolkit::kMaxAnnotationPoints) {
        // The same kept indices are applied to both lists, so that entry i of the patient
        // coordinates still belongs to entry i of the image points.
        const QList<qsizetype> kept = toolkit::thinnedOutline(*data.imagePoints);
        if (data.points && data.points->size() == count)
            data.points = toolkit::pickPoints(*data.points, kept);
        else
            data.points.reset(); // not the same points: copied again at the next change
        data.imagePoints = toolkit::pickPoints(*data.imagePoints, kept);
        qCInfo(lcApp).noquote()
            << QStringLiteral("measurement %1: its outline of %2 points is thinned to %3 (an annotation holds at most %4)")
                   .arg(m.uid)
                   .arg(count)
                   .arg(data.imagePoints->size())
                   .arg(toolkit::kMaxAnnotationPoints);
    } else if (data.points && data.points->size() > toolkit::kMaxAnnotationPoints) {
        // More patient points than an annotation may hold cannot pair one to one with an image
        // outline within the limit, so they are dropped and the drawing rests on its image points.
        data.points.reset();
    }
    // Missing image points count as none, so an entry with patient coordinates alone passes only
    // if its tool accepts zero points.
    if (!wanted.accepts(data.imagePoints ? data.imagePoints->size() : 0))
        throw Error(QStringLiteral("%1 points do not make a %2").arg(count).arg(data.toolName));
}

} // namespace

QString groupNameKey(const QString &toolName) { return groupNameKeys().value(toolName); }

QString MeasurementGroup::groupName() const { return t(groupNameKey(groupKey)); }

// The series and image rows are always there, with "-" for an absent number. Statistics and the
// remark add a row only when they have something to show.
QList<KeyLabel> Measurement::keyLabels() const {
    const auto number = [](const std::optional<int> &n) { return n ? QString::number(*n) : QStringLiteral("-"); };
    const auto name = [](const char *row) { return t(QStringLiteral("measurementRow.") + QLatin1String(row)); };
    QList<KeyLabel> rows{{name("seriesNumber"), number(instanceData.SeriesNumber)},
                         {name("instanceNumber"), number(instanceData.InstanceNumber)}};
    if (annotationData.cachedStat) {
        const QVariantMap &s = *annotationData.cachedStat;
        const QString modalityUnit = s.value(QStringLiteral("modalityUnit")).toString();
        // The row's name is its statistic's; the unit alone tells HU from SUV.
        const struct {
            // unitField names the statistic that must be filled for the row to appear, while unit
            // is the text put after the number. The angle asks for no unit field.
            const char *value, *unitField;
            QString unit;
        } table[] = {
            {"length", "unit", QStringLiteral("mm")},
            {"width", "unit", QStringLiteral("mm")},
            {"area", "areaUnit", s.value(QStringLiteral("areaUnit")).toString()},
            {"mean", "modalityUnit", modalityUnit},
            {"max", "modalityUnit", modalityUnit},
            {"min", "modalityUnit", modalityUnit},
            {"stdDev", "modalityUnit", modalityUnit},
            {"angle", nullptr, QStringLiteral("°")},
        };
        // The table's order is the order of the rows on screen.
        for (const auto &row : table)
            if (const auto text = statRow(s, row.value, row.unitField))
                rows.append({name(row.value), *text + row.unit});
    }
    if (remark && !remark->isEmpty())
        rows.append({t(QStringLiteral("rightPanel.remark")), *remark});
    return rows;
}

QJsonObject Measurement::toJson() const {
    // The escaped mark is always written as true, because ids in memory are already in today's
    // form; fromJson then takes them as they are and does not convert them a second time.
    QJsonObject annotation{{QStringLiteral("referencedImageId"), annotationData.referencedImageId},
                           {QStringLiteral("FrameOfReferenceUID"), annotationData.FrameOfReferenceUID},
                           {QStringLiteral("toolName"), annotationData.toolName},
                           {kEscapedIdKey, true}};
    // Absent lists and statistics leave their key out altogether. Writing null here would make the
    // entry unreadable, since fromJson expects an array or object whenever the key is present.
    if (annotationData.points) {
        QJsonArray points;
        for (const auto &p : *annotationData.points)
            points.append(QJsonArray{p[0], p[1], p[2]});
        annotation.insert(QStringLiteral("points"), points);
    }
    if (annotationData.imagePoints) {
        QJsonArray points;
        for (const QPointF &p : *annotationData.imagePoints)
            points.append(QJsonArray{p.x(), p.y()});
        annotation.insert(QStringLiteral("imagePoints"), points);
    }
    if (annotationData.cachedStat)
        annotation.insert(QStringLiteral("cachedStat"), QJsonObject::fromVariantMap(*annotationData.cachedStat));
    return {{QStringLiteral("uid"), uid},
            {QStringLiteral("annotationData"), annotation},
            {QStringLiteral("instanceData"),
             QJsonObject{{QStringLiteral("SeriesNumber"), optionalInt(instanceData.SeriesNumber)},
                         {QStringLiteral("InstanceNumber"), optionalInt(instanceData.InstanceNumber)}}},
            {QStringLiteral("visible"), visible},
            {QStringLiteral("locked"), locked},
            {QStringLiteral("remark"), remark ? QJsonValue(*remark) : QJsonValue()}};
}

// Checks the kinds of the fields and throws at the first bad one, naming it. Whether the tool
// exists and can be drawn with these points is left to fitToTool, which fromReport runs
// afterwards.
Measurement Measurement::fromJson(const QJsonObject &json) {
    Measurement m;
    m.uid = readText(json, QStringLiteral("uid"), QStringLiteral("uid"), true);
    // readText lets an empty string through, but the uid is the key of m_dataMap and ties the
    // record to its drawing.
    if (m.uid.isEmpty())
        badField(QStringLiteral("uid"));
    if (!json.value(QStringLiteral("annotationData")).isObject())
        badField(QStringLiteral("annotationData"));
    const QJsonObject a = json.value(QStringLiteral("annotationData")).toObject();
    const QString imageId =
        readText(a, QStringLiteral("referencedImageId"), QStringLiteral("annotationData.referencedImageId"), false);
    const QJsonValue escaped = a.value(kEscapedIdKey);
    if (!escaped.isUndefined() && !escaped.isBool())
        badField(QStringLiteral("annotationData.") + kEscapedIdKey);
    // A missing mark reads as false, so reports from before the mark existed have their ids
    // converted.
    m.annotationData.referencedImageId = escaped.toBool() ? imageId : imageIdFromOldForm(imageId);
    m.annotationData.FrameOfReferenceUID =
        readText(a, QStringLiteral("FrameOfReferenceUID"), QStringLiteral("annotationData.FrameOfReferenceUID"), false);
    m.annotationData.toolName = readText(a, QStringLiteral("toolName"), QStringLiteral("annotationData.toolName"), true);
    if (a.contains(QStringLiteral("points"))) {
        QList<std::array<double, 3>> points;
        for (const auto &p : readPoints(a.value(QStringLiteral("points")), 3, QStringLiteral("annotationData.points")))
            points.append({p[0], p[1], p[2]});
        m.annotationData.points = points;
    }
    if (a.contains(QStringLiteral("imagePoints"))) {
        QList<QPointF> points;
        for (const auto &p : readPoints(a.value(QStringLiteral("imagePoints")), 2, QStringLiteral("annotationData.imagePoints")))
            points.append(QPointF(p[0], p[1]));
        m.annotationData.imagePoints = points;
    }
    if (a.contains(QStringLiteral("cachedStat"))) {
        if (!a.value(QStringLiteral("cachedStat")).isObject())
            badField(QStringLiteral("annotationData.cachedStat"));
        m.annotationData.cachedStat = a.value(QStringLiteral("cachedStat")).toObject().toVariantMap();
    }
    const QJsonValue instance = json.value(QStringLiteral("instanceData"));
    if (!instance.isUndefined() && !instance.isObject())
        badField(QStringLiteral("instanceData"));
    m.instanceData.SeriesNumber =
        readOptionalInt(instance.toObject(), QStringLiteral("SeriesNumber"), QStringLiteral("instanceData.SeriesNumber"));
    m.instanceData.InstanceNumber =
        readOptionalInt(instance.toObject(), QStringLiteral("InstanceNumber"), QStringLiteral("instanceData.InstanceNumber"));
    // An absent flag is set to false. An entry without "visible" is therefore passed over by
    // restoreReport, which takes listed measurements only.
    for (const auto &[key, flag] : {std::pair{QStringLiteral("visible"), &m.visible}, std::pair{QStringLiteral("locked"), &m.locked}}) {
        const QJsonValue v = json.value(key);
        if (!v.isUndefined() && !v.isBool())
            badField(key);
        *flag = v.toBool(false);
    }
    // An empty text stays a present but empty remark; only null or a missing key means that there
    // is none.
    const QJsonValue remark = json.value(QStringLiteral("remark"));
    if (remark.isString())
        m.remark = remark.toString();
    else if (!remark.isUndefined() && !remark.isNull())
        badField(QStringLiteral("remark"));
    return m;
}

// Throws for an entry that cannot be used. restoreReport catches this entry by entry, so one
// damaged measurement does not cost the others.
Measurement Measurement::fromReport(const QJsonValue &stored) {
    if (!stored.isObject())
        throw Error(QStringLiteral("not an object"));
    Measurement m = fromJson(stored.toObject());
    fitToTool(m);
    return m;
}

// Created at the first call and never deleted, so the reference stays valid even while other
// static objects are destroyed at exit.
MeasurementService &MeasurementService::shared() {
    static MeasurementService *instance = new MeasurementService;
    return *instance;
}

// Registered so that Qt can carry these types in a QVariant and through queued signals.
MeasurementService::MeasurementService() {
    qRegisterMetaType<MeasurementPtr>();
    qRegisterMetaType<QList<MeasurementGroup>>();
}

QCoro::Task<> MeasurementService::init() {
    // Guards against connecting twice: a second set of connections would handle every drawing
    // event twice.
    if (!m_subscribed) {
        m_subscribed = true;
        AnnotationState &state = AnnotationState::shared();
        connect(&state, &AnnotationState::annotationAdded, this, guarded([this](const QString &uid) { onAdded(uid); }));
        // onCompleted may wait for the user's remark, so it is started as a task of its own and
        // the signal's sender is not held up.
        connect(&state, &AnnotationState::annotationCompleted, this,
                [this](const QString &uid) { detach(onCompleted(uid)); });
        connect(&state, &AnnotationState::annotationModified, this, [this](const QString &uid) { onModified(uid); });
        // The signal hands over the annotation itself, so whether it had an image is read from
        // there and not by looking up a uid that is being removed.
        connect(&state, &AnnotationState::annotationRemoved, this, [this](const toolkit::AnnotationPtr &a) {
            onRemoved(a->uid, !a->referencedImageId.isEmpty());
        });
        connect(&state, &AnnotationState::selectionChanged, this, &MeasurementService::onSelectionChanged);
    }
    // The report is read once the first tree is there, so its images can be found in it.
    DisplaySetService &sets = DisplaySetService::shared();
    if (sets.data()) {
        detach(restoreReport());
    } else {
        // The lambda needs the handle of its own connection, which exists only once connect has
        // returned; the shared pointer lets it be filled in afterwards.
        auto once = std::make_shared<QMetaObject::Connection>();
        *once = connect(&sets, &DisplaySetService::dataReplaced, this, [this, once] {
            // Disconnected first, so that a later replacement of the tree does not restore the
            // report over the user's current work.
            disconnect(*once);
            detach(restoreReport());
        });
    }
    // Returns without waiting for the restore. The restored signal tells when that has ended, and
    // it is sent after a failure or with no saved report as well.
    co_return;
}

QCoro::Task<> MeasurementService::restoreReport() {
    // Taken before the read suspends this function, as the user can draw and edit while it waits.
    const quint64 changesBefore = m_changes;
    std::optional<MeasurementReport> report;
    try {
        QCoro::Task<std::optional<MeasurementReport>> reading = DicomStore::shared().getMeasurementReport();
        report = co_await reading;
    } catch (const std::exception &e) {
        // The row stays as it is: only a save by the user replaces it.
        qCWarning(lcApp).noquote() << "the saved measurement report is not restored:" << e.what();
        routeAppError(AppError(QStringLiteral("measurementReportDamaged"), AppError::Toast, QString::fromUtf8(e.what())));
        emit restored();
        co_return;
    }
    if (!report) {
        emit restored();
        co_return;
    }
    // The restore's own add and remove events are covered with the report; work done while the
    // report was read is not.
    const quint64 changesAfterRead = m_changes;
    int skipped = 0;
    // Entries by their position in the report; a uid saved twice keeps its last entry only, as
    // one uid is one drawing.
    QList<std::pair<int, MeasurementPtr>> entries;
    QHash<QString, int> lastEntry;
    int index = 0;
    for (const QJsonValue &stored : report->measurements) {
        // Counted from 1 and before anything can fail, so the numbers in the log match the
        // entries' places in the report.
        ++index;
        try {
            const auto m = std::make_shared<Measurement>(Measurement::fromReport(stored));
            // Only listed measurements are saved; an unlisted one would come back as a drawing
            // that no list shows and no one can delete.
            if (!m->visible)
                throw Error(QStringLiteral("%1 was never listed").arg(m->uid));
            entries.append({index, m});
            // Reached only by entries that read well, so a damaged repeat does not displace a good
            // one: with one uid at 1 and 3, and 3 unreadable, entry 1 is kept.
            lastEntry.insert(m->uid, index);
        } catch (const std::exception &e) {
            ++skipped;
            qCWarning(lcApp).noquote() << "measurement" << index << "of the saved report is skipped:" << e.what();
        }
    }
    // A second pass, because the last entry of a uid is known only once all are read. With one uid
    // at 2 and 5, entry 2 is skipped and entry 5 is drawn.
    for (const auto &[at, m] : std::as_const(entries)) {
        if (const int last = lastEntry.value(m->uid); last != at) {
            ++skipped;
            qCWarning(lcApp).noquote() << "measurement" << at << "of the saved report is skipped:" << m->uid
                                       << "appears again as measurement" << last;
            continue;
        }
        addAnnotationForMeasurement(m);
        // Adding the drawing runs onAdded before it returns, so the record is in the map by now
        // unless its image was not found. The drawing itself stays in AnnotationState either way.
        if (!m_dataMap.contains(m->uid)) {
            ++skipped;
            qCInfo(lcApp).noquote() << "restored measurement" << m->uid << "is not listed: its image"
                                    << m->imageId() << "belongs to no loaded series";
        }
    }
    qCInfo(lcApp).noquote() << "measurement report of" << report->saveTime << "restored:"
                            << report->measurements.size() - skipped << "listed," << skipped << "skipped";
    m_saveTime = report->saveTime;
    emit saveTimeChanged(report->saveTime);
    // Say the count was 4 at the start, 6 after the read and 9 now: 4 + (9 - 6) = 7 is covered.
    // The three counts of the restore are settled, while the two made by the user during the read
    // stay unsaved.
    markCovered(changesBefore + (m_changes - changesAfterRead));
    emit restored();
}

void MeasurementService::addAnnotationForMeasurement(const MeasurementPtr &m) {
    toolkit::Annotation a;
    a.uid = m->uid;
    a.toolName = m->annotationData.toolName;
    a.frameOfReferenceUID = m->annotationData.FrameOfReferenceUID;
    a.referencedImageId = m->annotationData.referencedImageId;
    a.points = m->annotationData.imagePoints.value_or(QList<QPointF>());
    a.locked = m->locked;
    a.complete = true;
    // An arrow's label is its remark; keeping it blank would lose what the user wrote.
    if (a.toolName == QLatin1String("ArrowAnnotate"))
        a.text = m->remark.value_or(QString());
    // Parks the record for the length of the add call, so that onAdded finds it and lists it with
    // its remark and statistics and does not make a blank one. This relies on annotationAdded
    // being delivered directly, not queued.
    m_rebuilding.insert(m->uid, m);
    AnnotationState::shared().add(std::move(a));
    // Taken out even when onAdded did not list it; a record left here would be picked up by a
    // later drawing with the same uid.
    m_rebuilding.remove(m->uid);
}

// The same object twice is ignored. Another object with a known uid replaces the old one and moves
// to the end of m_order, as the newest.
void MeasurementService::insert(const MeasurementPtr &m) {
    if (m_dataMap.value(m->uid) == m)
        return;
    if (const MeasurementPtr old = m_dataMap.take(m->uid))
        m_order.removeOne(old);
    m_dataMap.insert(m->uid, m);
    m_order.append(m);
    // data() passes over hidden records, so adding one changes nothing a view could show.
    if (m->visible)
        emit dataChanged();
}

void MeasurementService::onAdded(const QString &uid) {
    const toolkit::AnnotationPtr a = AnnotationState::shared().get(uid);
    if (!a || a->uid.isEmpty())
        // English: "no annotation id, the data cannot be added"
        throw Error(QStringLiteral("无标记id,无法添加数据"));
    if (a->referencedImageId.isEmpty())
        return;
    const std::optional<DicomTagRecord> instance =
        DisplaySetService::shared().getInstanceWithImageId(a->referencedImageId);
    // A plane cut from a series' volume (an MPR view's coronal slice, say) lists with its series.
    const SeriesPtr planeSeries = instance ? nullptr : seriesOfPlane(a->referencedImageId);
    // An image outside the loaded series gets no record. onCompleted then finds none and leaves
    // the drawing on screen, unlisted.
    if (!instance && !planeSeries)
        return;
    // Tested after the image lookup on purpose of order: a restored measurement too is listed only
    // if its image belongs to a loaded series.
    if (const MeasurementPtr rebuilt = m_rebuilding.value(uid)) {
        insert(rebuilt);
        return;
    }
    auto m = std::make_shared<Measurement>();
    m->uid = a->uid;
    m->annotationData.referencedImageId = a->referencedImageId;
    m->annotationData.FrameOfReferenceUID = a->frameOfReferenceUID;
    m->annotationData.toolName = a->toolName;
    // Cuts off any fraction, so 3.7 becomes 3; an absent or non-finite number stays absent.
    const auto whole = [](const DicomTagRecord::Number &n) -> std::optional<int> {
        if (!n || !std::isfinite(*n))
            return std::nullopt;
        return int(*n);
    };
    // A plane cut from a volume has a series but no single instance, so its instance number stays
    // empty and keyLabels shows "-".
    m->instanceData.SeriesNumber = whole(instance ? instance->SeriesNumber : planeSeries->SeriesNumber);
    if (instance)
        m->instanceData.InstanceNumber = whole(instance->InstanceNumber);
    insert(m);
}

// The uid is taken by value because the function goes on after the prompt, when a reference to the
// signal's argument would no longer be valid.
QCoro::Task<> MeasurementService::onCompleted(QString uid) {
    const toolkit::AnnotationPtr a = AnnotationState::shared().get(uid);
    if (uid.isEmpty() || !a)
        co_return;
    // An edit of a listed measurement ends here too: it asks nothing.
    if (const MeasurementPtr m = m_dataMap.value(uid); m && m->visible) {
        mergeAnnotationDataToMeasurement(uid, m, true);
        co_return;
    }
    // Asked once per drawing: later edits of an unlisted one (no loaded image) ask nothing.
    if (a->toolName == QLatin1String("DragProbe") || m_asked.contains(uid))
        co_return;
    // Marked before the prompt opens, so that a second completion while it is open does not ask
    // again. onRemoved clears the mark.
    m_asked.insert(uid);
    ToolbarService::shared().deSelectLayoutButton();
    const QString icon = ToolbarService::keyIconMap().value(a->toolName);
    std::optional<QString> text;
    bool confirmed = true;
    // With no prompt set, the measurement is accepted without a remark.
    if (m_remarkPrompt) {
        ++m_remarksAsked;
        try {
            QCoro::Task<std::optional<QString>> asking = m_remarkPrompt(icon.isEmpty() ? std::nullopt : std::optional(icon));
            text = co_await asking;
        } catch (...) {
            // Any exception from the prompt counts as a refusal, and the drawing is removed below.
            // An empty answer is no refusal: it lists the measurement without a remark.
            confirmed = false;
        }
        // Stands after the catch so that the number of open prompts goes down again on both ways
        // out.
        --m_remarksAsked;
    }
    // Looked up only after the wait, since the drawing may have been removed while the prompt was
    // open.
    const MeasurementPtr m = m_dataMap.value(uid);
    if (confirmed && m) {
        m->remark = text;
        m->visible = true;
        if (const toolkit::AnnotationPtr current = AnnotationState::shared().get(uid)) {
            if (current->toolName == QLatin1String("ArrowAnnotate")) {
                current->text = text.value_or(QString());
                AnnotationState::shared().modified(uid);
            }
        }
        // Runs after visible is set, so the copied points also count as a change, and before
        // dataChanged, so that views find them in place.
        mergeAnnotationDataToMeasurement(uid, m, true);
        // Statistics a paint has not computed yet arrive with the copy after the next paint.
        onModified(uid);
        emit dataChanged();
        markChanged();
        setSelected(m);
        ViewportGridService::shared().renderAll();
        co_return;
    }
    if (confirmed)
        co_return; // not listable: the drawing stays, unlisted
    // Leads to onRemoved, which drops the hidden record and the asked mark. The list's selected
    // measurement, if its drawing still exists, then gets its selection back.
    AnnotationState::shared().remove(uid);
    if (m_selected && AnnotationState::shared().get(m_selected->uid))
        AnnotationState::shared().select(m_selected->uid);
    ViewportGridService::shared().renderAll();
}

void MeasurementService::onModified(const QString &uid) {
    const toolkit::AnnotationPtr a = AnnotationState::shared().get(uid);
    const MeasurementPtr m = m_dataMap.value(uid);
    // A drawing that now refers to another image than its record is not copied, since points and
    // statistics belong to the recorded image.
    if (!a || !m || m->annotationData.referencedImageId != a->referencedImageId)
        return;
    // Every change schedules its own copy; the drawing's statistics are computed by its next
    // paint, which comes before the copy.
    QTimer::singleShot(kMergeDelayMs, this, [this, uid, weak = std::weak_ptr<Measurement>(m)] {
        // The weak pointer keeps the timer from holding a record alive. A view may still hold a
        // removed or replaced one, so the map must also name this very object.
        if (const MeasurementPtr measurement = weak.lock(); measurement && m_dataMap.value(uid) == measurement)
            mergeAnnotationDataToMeasurement(uid, measurement, true);
    });
}

void MeasurementService::mergeAnnotationDataToMeasurement(const QString &annotationUid, const MeasurementPtr &m,
                                                          bool withStatistics) {
    const toolkit::AnnotationPtr a = AnnotationState::shared().get(annotationUid);
    if (!a || !m)
        return;
    bool changed = false;
    // An empty point list does not wipe what the record already has.
    if (!a->points.isEmpty() && m->annotationData.imagePoints != a->points) {
        m->annotationData.imagePoints = a->points;
        // Replaced together with the image points, even by nothing when the image's plane is
        // unknown, so that no patient coordinates of the old shape remain.
        m->annotationData.points = worldPoints(a->referencedImageId, a->points);
        changed = true;
    }
    if (withStatistics) {
        // Statistics are kept per image id; only those for the drawing's own image are copied, and
        // a missing entry leaves the old ones.
        const auto stats = a->statistics.constFind(a->referencedImageId);
        if (stats != a->statistics.constEnd() && m->annotationData.cachedStat != *stats) {
            m->annotationData.cachedStat = *stats;
            changed = true;
        }
    }
    // Each edit schedules its own copy, so many find nothing new; stopping here keeps them from
    // marking saved work as unsaved.
    if (!changed)
        return;
    if (m->visible) {
        markChanged();
        emit measurementChanged(m->uid);
    }
}

void MeasurementService::onRemoved(const QString &uid, bool hadImage) {
    m_asked.remove(uid);
    // Out of both containers before any signal is sent, because listeners call data() again at
    // once. A drawing that was never recorded gives null here.
    const MeasurementPtr m = m_dataMap.take(uid);
    if (m) {
        m_order.removeOne(m);
        if (m->visible) {
            markChanged();
            emit dataChanged();
        }
        if (m_selected == m)
            setSelected(nullptr);
    }
    if (hadImage)
        ViewportGridService::shared().renderAll();
}

void MeasurementService::onSelectionChanged(const QStringList &uids) {
    // Deselecting on the image keeps the list's selected measurement.
    if (uids.isEmpty())
        return;
    if (const MeasurementPtr m = m_dataMap.value(uids.first()); m && m->visible)
        setSelected(m);
}

void MeasurementService::setSelected(MeasurementPtr measurement) {
    // Setting the same measurement again sends no signal, which also ends the round trip from the
    // list to the drawing and back.
    if (m_selected == measurement)
        return;
    m_selected = std::move(measurement);
    emit selectedMeasurementChanged(m_selected);
}

void MeasurementService::markChanged() {
    // Read before the count goes up: the signal is sent only at the step from saved to unsaved,
    // not at every change.
    const bool was = hasUnsavedChanges();
    ++m_changes;
    if (!was)
        emit unsavedChangesChanged(true);
}

void MeasurementService::markCovered(quint64 changes) {
    const bool was = hasUnsavedChanges();
    m_coveredChanges = changes;
    if (was != hasUnsavedChanges())
        emit unsavedChangesChanged(hasUnsavedChanges());
}

// Walks m_order backwards, so the newest comes first in each group. Drawn in the order Length A,
// Angle B, Length C, the result is Angle [B], then Length [C, A].
QList<MeasurementGroup> MeasurementService::data() const {
    QList<MeasurementGroup> groups;
    for (auto it = m_order.crbegin(); it != m_order.crend(); ++it) {
        const MeasurementPtr &m = *it;
        if (!m->visible)
            continue;
        auto group = std::find_if(groups.begin(), groups.end(),
                                  [&](const MeasurementGroup &g) { return g.groupKey == m->groupKey(); });
        if (group == groups.end())
            groups.append({m->groupKey(), {m}});
        else
            group->measurements.append(m);
    }
    // By tool name, character by character: the same order in every language.
    std::sort(groups.begin(), groups.end(), [](const MeasurementGroup &a, const MeasurementGroup &b) {
        // Each key occurs in one group only, so no two compare equal and the sort need not be
        // stable.
        return QString::compare(a.groupKey, b.groupKey, Qt::CaseSensitive) < 0;
    });
    return groups;
}

// Only the drawing is selected here; m_selected follows through onSelectionChanged. A null
// measurement, or one whose drawing is gone, ends in the error.
void MeasurementService::selectMeasurement(const MeasurementPtr &measurement) {
    AnnotationState &state = AnnotationState::shared();
    const toolkit::AnnotationPtr a = measurement ? state.get(measurement->uid) : nullptr;
    if (a && !a->selected)
        state.select(a->uid);
    if (!a || a->referencedImageId.isEmpty())
        throw AppError(QStringLiteral("measurementNotExist"), AppError::Toast);
}

// Removes the drawing only; the record, the list and the selection follow in onRemoved.
void MeasurementService::deleteMeasurement(const MeasurementPtr &measurement) {
    if (measurement)
        AnnotationState::shared().remove(measurement->uid);
}

QCoro::Task<> MeasurementService::saveReport() {
    const QString saveTime = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    MeasurementReport report;
    report.saveTime = saveTime;
    // Written in m_order, oldest first, so that restoring them one after another brings back the
    // same order.
    for (const MeasurementPtr &m : std::as_const(m_order))
        if (m->visible)
            report.measurements.append(m->toJson());
    // Kept for the analytics record, as the report itself is moved into the store call below.
    const QJsonArray measurements = report.measurements;
    const quint64 changesBefore = m_changes;
    QCoro::Task<> storing = DicomStore::shared().addMeasurementReport(std::move(report));
    // If storing throws, nothing after this line runs: the old save time stays and the changes
    // remain unsaved.
    co_await storing;
    AnalyticsService::shared().saveRecord(measurements, saveTime);
    m_saveTime = saveTime;
    emit saveTimeChanged(saveTime);
    // A change that arrived while the report was written is not in it, so stays unsaved.
    markCovered(changesBefore);
}

ObservableValue *MeasurementService::useData(QObject *view) {
    auto *value = new ObservableValue(view, QVariant::fromValue(data()));
    const auto update = [this, value] { value->set(QVariant::fromValue(data())); };
    // The value is the connection's context, so the connection ends with it. Only dataChanged
    // refreshes it; edited points or statistics are announced by measurementChanged instead.
    connect(this, &MeasurementService::dataChanged, value, update);
    return value;
}

// No selection is given as an empty QVariant, not as one holding a null pointer, both at the start
// and on later changes.
ObservableValue *MeasurementService::useSelectedMeasurement(QObject *view) {
    auto *value = new ObservableValue(view, m_selected ? QVariant::fromValue(m_selected) : QVariant());
    connect(this, &MeasurementService::selectedMeasurementChanged, value, [value](const MeasurementPtr &m) {
        value->set(m ? QVariant::fromValue(m) : QVariant());
    });
    return value;
}

// Empty until a report has been saved or restored.
ObservableValue *MeasurementService::useSaveTime(QObject *view) {
    auto *value = new ObservableValue(view, m_saveTime ? QVariant(*m_saveTime) : QVariant());
    connect(this, &MeasurementService::saveTimeChanged, value, [value](const QString &time) { value->set(time); });
    return value;
}

} // namespace tavorin
