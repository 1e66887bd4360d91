#pragma once

#include "toolkit/dicom/DicomValues.h"

#include <QJsonObject>
#include <QString>

#include <optional>
#include <vector>

namespace tavorin {

// The key tags of one stored instance: one row of the table dicomTags. A field is absent when
// its element is absent or empty. Numbers read from integer and decimal strings may be NaN (a
// value that does not begin with a number); NaN is kept as such, also through the database.
struct DicomTagRecord {
    using Text = std::optional<QString>;
    using Number = std::optional<double>;

    Text StudyInstanceUID;
    Text SeriesInstanceUID;
    Text SOPInstanceUID;
    Number NumberOfFrames; // always present: 1 when absent, 0 or NaN
    Text StudyDescription;
    Text SeriesDescription;
    Text StudyDate;
    Text SeriesDate;
    Text StudyTime;
    Text SeriesTime;
    Number SeriesNumber;
    Number InstanceNumber;
    Number SliceLocation;
    Number SliceThickness;
    Text Modality;
    Number Rows;
    Number Columns;
    Text AcquisitionDate;
    Text AcquisitionTime;
    Text CorrectedImage;
    Text DecayCorrection;
    Number PatientWeight;
    Number PatientSize;
    Text PatientSex;
    Text Units;
    Number FrameReferenceTime;
    Number ActualFrameDuration;
    Text RadiopharmaceuticalStartDateTime;
    Text RadiopharmaceuticalStartTime;
    Number RadionuclideHalfLife;
    Number RadionuclideTotalDose;
    int frame = 1; // 1-based number of the last frame, equal to NumberOfFrames

    // The frame count after the rule above, never below 1.
    int frameCount() const;
    // Whether the instance is an image: Rows and Columns are present and positive. Structured
    // reports, waveforms and most RT objects have neither.
    bool hasPixels() const;

    // Field names as keys; absent fields left out; NaN written as null.
    QJsonObject toJson() const;
};

// Grouping keys for instances without a Study or Series Instance UID, which the store's rows carry
// in place of the missing UID so that such an instance forms a series and a study every command
// can name. Made from the UIDs the instance has, so a new import gives the same keys; letters
// keep them apart from any real UID (digits and dots):
//   series: "series-of-instance-" + SOP Instance UID (each such instance is a series of its own)
//   study:  "study-of-series-" + Series Instance UID, or "study-of-instance-" + SOP Instance UID
//           when the series UID is missing too
// A UID that is present but empty counts as missing.
void fillGroupingKeys(DicomTagRecord &record);
// The SOP Instance UID a series key was made from; none for anything else.
std::optional<QString> instanceOfSeriesKey(const QString &seriesKey);

// How a field's value is taken from the file.
enum class ReadAs { Text, IntegerString, DecimalString, UnsignedShort };

// One field of DicomTagRecord: its name, tag, reading rule and member.
struct TagField {
    const char *name;
    quint16 group;
    quint16 element;
    ReadAs readAs;
    bool inRadiopharmaceuticalItem; // read from the first item of (0054,0016)
    DicomTagRecord::Text DicomTagRecord::*text = nullptr;
    DicomTagRecord::Number DicomTagRecord::*number = nullptr;
};

// Every field but `frame`, in record order.
const std::vector<TagField> &tagFields();

// The reading rules are the toolkit's, shared with the image loader.
using toolkit::readDecimalString;
using toolkit::readIntegerString;
using toolkit::readTextValue;

} // namespace tavorin
