#pragma once

#include <QString>

#include <any>

namespace tavorin {

// Answers the toolkit's "scalingModule" question for PT images of the study tree with their SUV
// factors (a toolkit::ScalingModule), so that PT pixels load as body-weight SUV. Registered by
// ImagingEngineService::init with priority 9999. UI thread only.
class PetScalingProvider {
public:
    static constexpr int kPriority = 9999;

    // No answer (an empty std::any) lets the toolkit ask its next provider.
    static std::any get(const QString &module, const QString &imageId);
};

} // namespace tavorin
