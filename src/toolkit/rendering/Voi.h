#pragma once

#include "toolkit/loading/Image.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace tavorin::toolkit {

// A VOI window in modality units (after rescale): centre and width.
struct VoiRange {
    double center = 0;
    double width = 1;
    bool operator==(const VoiRange &) const = default;
};

// The image's default window: its first window centre and width, else its value range.
VoiRange defaultVoi(const Image &image);
// The window spanning low..high (modality units); a flat range shows its one value as black.
VoiRange voiOfRange(double low, double high);

// The linear VOI function of DICOM PS3.3 C.11.2.1.2 on a modality value, giving 0..255.
inline double applyVoiLinear(double x, const VoiRange &voi) {
    const double c = voi.center - 0.5, w = std::max(voi.width, 1.0) - 1;
    if (x <= c - w / 2)
        return 0;
    if (x > c + w / 2)
        return 255;
    return ((x - c) / std::max(w, 1e-9) + 0.5) * 255;
}

// The VOI rule of every picture (stack and volume alike): level = round(applyVoiLinear(x)), 0..255.
inline std::size_t voiLookupLevel(double x, const VoiRange &voi) {
    return std::size_t(std::clamp(std::lround(applyVoiLinear(x, voi)), 0L, 255L));
}

} // namespace tavorin::toolkit
