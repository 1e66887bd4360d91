#pragma once

#include "displaysets/DisplaySet.h"
#include "displaysets/SuvFactors.h"
#include "store/DicomTagRecord.h"

#include <QHash>
#include <QString>

#include <any>
#include <optional>

namespace tavorin {

// Answers the toolkit's "scalingModule" question for PT images of the study tree with their SUV
// factors (as a toolkit::ScalingModule), computing a whole series at once and remembering the
// results per image id for the rest of the run. Registered by ImagingEngineService::init with
// priority 9999. UI thread only.
class PetScalingProvider {
public:
    static constexpr int kPriority = 9999;

    // No answer (an empty std::any) lets the toolkit ask its next provider.
    static std::any get(const QString &module, const QString &imageId);

    // Factors by image id; an empty entry marks a series whose calculation failed (it is tried
    // again at the next request). Never cleared.
    static QHash<QString, std::optional<SuvFactors>> &dataMap();

    // The SUV input of one instance row.
    static SuvInputRecord inputOf(const DicomTagRecord &row);
    // The SUV input of a series: one record per image id, in its order (a multi-frame instance
    // gives equal records).
    static QList<SuvInputRecord> inputOf(const SeriesDisplaySet &series);
};

} // namespace tavorin
