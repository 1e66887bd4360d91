/*
 * Describes the record's members as data, so that code which walks the fields needs no list of its
 * own. tagFields() ties a field name and DICOM tag to a member pointer, and toJson() follows those
 * pointers to turn a record into JSON. The grouping-key functions stand apart from the table:
 * fillGroupingKeys() writes made-up study and series keys into a record, and instanceOfSeriesKey()
 * undoes the series form. Both share the prefix constants, so a changed prefix would leave keys
 * made earlier unrecognised.
 */
#include "store/DicomTagRecord.h"

#include <cmath>
#include <limits>

namespace tavorin {

namespace {

using R = DicomTagRecord;

// Sets the text pointer and leaves the number pointer null; number() does the reverse. toJson()
// picks its branch by testing the text pointer, so a table row needs exactly one of the two set.
TagField text(const char *name, quint16 g, quint16 e, R::Text R::*m, bool item = false) {
    return {name, g, e, ReadAs::Text, item, m, nullptr};
}
TagField number(const char *name, quint16 g, quint16 e, ReadAs how, R::Number R::*m, bool item = false) {
    return {name, g, e, how, item, nullptr, m};
}

} // namespace

namespace {
const QString kSeriesOfInstance = QStringLiteral("series-of-instance-");
const QString kStudyOfSeries = QStringLiteral("study-of-series-");
const QString kStudyOfInstance = QStringLiteral("study-of-instance-");

bool missing(const DicomTagRecord::Text &uid) { return !uid || uid->isEmpty(); }
} // namespace

// The study key must be made first, because it depends on whether the series UID is still missing.
// For SOP Instance UID 1.2.3 with both UIDs missing the result is "study-of-instance-1.2.3" and
// "series-of-instance-1.2.3"; in the other order the study would become
// "study-of-series-series-of-instance-1.2.3". UIDs that are present stay untouched, so a second
// call changes nothing.
void fillGroupingKeys(DicomTagRecord &record) {
    const QString sop = record.SOPInstanceUID.value_or(QString());
    if (missing(record.StudyInstanceUID))
        record.StudyInstanceUID = missing(record.SeriesInstanceUID) ? kStudyOfInstance + sop : kStudyOfSeries + *record.SeriesInstanceUID;
    if (missing(record.SeriesInstanceUID))
        record.SeriesInstanceUID = kSeriesOfInstance + sop;
}

std::optional<QString> instanceOfSeriesKey(const QString &seriesKey) {
    // The bare prefix is refused too: it names no instance, and is what fillGroupingKeys() makes
    // when the SOP Instance UID is absent.
    if (!seriesKey.startsWith(kSeriesOfInstance) || seriesKey.size() == kSeriesOfInstance.size())
        return std::nullopt;
    return seriesKey.mid(kSeriesOfInstance.size());
}

const std::vector<TagField> &tagFields() {
    // Built once, on the first call, and shared by later callers, so references to it stay valid
    // while the program runs.
    static const std::vector<TagField> fields{
        text("StudyInstanceUID", 0x0020, 0x000D, &R::StudyInstanceUID),
        text("SeriesInstanceUID", 0x0020, 0x000E, &R::SeriesInstanceUID),
        text("SOPInstanceUID", 0x0008, 0x0018, &R::SOPInstanceUID),
        number("NumberOfFrames", 0x0028, 0x0008, ReadAs::IntegerString, &R::NumberOfFrames),
        text("StudyDescription", 0x0008, 0x1030, &R::StudyDescription),
        text("SeriesDescription", 0x0008, 0x103E, &R::SeriesDescription),
        text("StudyDate", 0x0008, 0x0020, &R::StudyDate),
        text("SeriesDate", 0x0008, 0x0021, &R::SeriesDate),
        text("StudyTime", 0x0008, 0x0030, &R::StudyTime),
        text("SeriesTime", 0x0008, 0x0031, &R::SeriesTime),
        number("SeriesNumber", 0x0020, 0x0011, ReadAs::IntegerString, &R::SeriesNumber),
        number("InstanceNumber", 0x0020, 0x0013, ReadAs::IntegerString, &R::InstanceNumber),
        number("SliceLocation", 0x0020, 0x1041, ReadAs::DecimalString, &R::SliceLocation),
        number("SliceThickness", 0x0018, 0x0050, ReadAs::DecimalString, &R::SliceThickness),
        text("Modality", 0x0008, 0x0060, &R::Modality),
        number("Rows", 0x0028, 0x0010, ReadAs::UnsignedShort, &R::Rows),
        number("Columns", 0x0028, 0x0011, ReadAs::UnsignedShort, &R::Columns),
        text("AcquisitionDate", 0x0008, 0x0022, &R::AcquisitionDate),
        text("AcquisitionTime", 0x0008, 0x0032, &R::AcquisitionTime),
        text("CorrectedImage", 0x0028, 0x0051, &R::CorrectedImage),
        text("DecayCorrection", 0x0054, 0x1102, &R::DecayCorrection),
        number("PatientWeight", 0x0010, 0x1030, ReadAs::DecimalString, &R::PatientWeight),
        number("PatientSize", 0x0010, 0x1020, ReadAs::DecimalString, &R::PatientSize),
        text("PatientSex", 0x0010, 0x0040, &R::PatientSex),
        text("Units", 0x0054, 0x1001, &R::Units),
        number("FrameReferenceTime", 0x0054, 0x1300, ReadAs::DecimalString, &R::FrameReferenceTime),
        number("ActualFrameDuration", 0x0018, 0x1242, ReadAs::IntegerString, &R::ActualFrameDuration),
        text("RadiopharmaceuticalStartDateTime", 0x0018, 0x1078, &R::RadiopharmaceuticalStartDateTime, true),
        text("RadiopharmaceuticalStartTime", 0x0018, 0x1072, &R::RadiopharmaceuticalStartTime, true),
        number("RadionuclideHalfLife", 0x0018, 0x1075, ReadAs::DecimalString, &R::RadionuclideHalfLife, true),
        number("RadionuclideTotalDose", 0x0018, 0x1074, ReadAs::DecimalString, &R::RadionuclideTotalDose, true),
    };
    return fields;
}

int DicomTagRecord::frameCount() const {
    // frameCountOf takes a plain double, so an absent value is handed over as NaN.
    return toolkit::frameCountOf(NumberOfFrames ? *NumberOfFrames : std::numeric_limits<double>::quiet_NaN());
}

bool DicomTagRecord::hasPixels() const {
    // Absent, NaN, zero and negative values all fail here.
    const auto positive = [](const Number &n) { return n && !std::isnan(*n) && *n > 0; };
    return positive(Rows) && positive(Columns);
}

QJsonObject DicomTagRecord::toJson() const {
    QJsonObject json;
    for (const TagField &field : tagFields()) {
        const QLatin1String name(field.name);
        if (field.text) {
            // Tests presence, not content: a text that is present but empty is still written.
            if (const Text &v = this->*field.text)
                json.insert(name, *v);
        } else if (const Number &v = this->*field.number) {
            // JSON has no NaN. Null keeps an unreadable number apart from an absent one, whose key
            // is left out.
            json.insert(name, std::isnan(*v) ? QJsonValue(QJsonValue::Null) : QJsonValue(*v));
        }
    }
    // `frame` is a plain int outside the field table, so the loop above does not reach it.
    json.insert(QStringLiteral("frame"), frame);
    return json;
}

} // namespace tavorin
