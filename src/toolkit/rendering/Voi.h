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
    // The exact linear function (LINEAR_EXACT), for values that are not whole numbers (Float and
    // Double Float Pixel Data): no half-level offsets, and any width above 0.
    bool exact = false;
    bool operator==(const VoiRange &) const = default;
};

// The image's default window: its first window centre and width, else its value range.
VoiRange defaultVoi(const Image &image);
// The window spanning low..high (modality units); a flat range shows its one value as black.
VoiRange voiOfRange(double low, double high);

// The linear VOI function of DICOM PS3.3 C.11.2.1.2 on a modality value, giving 0..255; its
// exact form (C.11.2.1.3.2) when the window says so.
inline double applyVoiLinear(double x, const VoiRange &voi) {
    if (voi.exact) {
        const double w = std::max(voi.width, 1e-12);
        if (x <= voi.center - w / 2)
            return 0;
        if (x > voi.center + w / 2)
            return 255;
        return ((x - voi.center) / w + 0.5) * 255;
    }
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
