#pragma once

#include "toolkit/loading/Image.h"

#include <QList>
#include <QString>

#include <optional>
#include <stdexcept>

namespace tavorin {

// The tags of one image that the SUV calculation reads, copied from its instance row.
struct SuvInputRecord {
    std::optional<QString> CorrectedImage;
    std::optional<QString> Units;
    std::optional<QString> SeriesDate;
    std::optional<QString> SeriesTime;
    std::optional<QString> AcquisitionDate;
    std::optional<QString> AcquisitionTime;
    std::optional<QString> DecayCorrection;
    std::optional<double> PatientWeight; // kg
    std::optional<double> PatientSize;   // m
    std::optional<QString> PatientSex;
    std::optional<double> FrameReferenceTime;
    std::optional<double> ActualFrameDuration;
    std::optional<double> RadionuclideHalfLife;  // s
    std::optional<double> RadionuclideTotalDose; // Bq
    std::optional<QString> RadiopharmaceuticalStartTime;
    std::optional<QString> RadiopharmaceuticalStartDateTime;
};

// The factors of one image: the toolkit's scaling module, so that the provider hands them over as they are.
using SuvFactors = toolkit::ScalingModule;

// Why a series gets no SUV.
class SuvError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The vendor-neutral SUV factors of one series' records, in their order. Throws SuvError naming
// the reason when the records do not allow them. Warnings (no size, no sex) go to the log.
QList<SuvFactors> computeSuvFactors(const QList<SuvInputRecord> &records);

// DICOM date, time and date-time as seconds on one time line without time zones; none when
// the text does not follow the rules (date YYYYMMDD; time HH[MM[SS[.ffffff]]]).
std::optional<double> readDicomDate(const QString &text);
std::optional<double> readDicomTime(const QString &text);
std::optional<double> readDicomDateTime(const QString &text);

} // namespace tavorin
