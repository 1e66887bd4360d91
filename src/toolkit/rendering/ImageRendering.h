#pragma once

#include "toolkit/loading/Image.h"

#include <QImage>
#include <QSize>

namespace tavorin::toolkit {

// A VOI window in modality units (after rescale): centre and width.
struct VoiRange {
    double center = 0;
    double width = 1;
};

// The image's default window: its first window centre and width, else its value range.
VoiRange defaultVoi(const Image &image);

// The linear VOI function of DICOM PS3.3 C.11.2.1.2 on a modality value, giving 0..255.
inline double applyVoiLinear(double x, const VoiRange &voi) {
    const double c = voi.center - 0.5, w = std::max(voi.width, 1.0) - 1;
    if (x <= c - w / 2)
        return 0;
    if (x > c + w / 2)
        return 255;
    return ((x - c) / std::max(w, 1e-9) + 0.5) * 255;
}

// The image as 8-bit RGB at its own size: modality rescale, VOI and MONOCHROME1 inversion for
// grey images, palettes looked up, 16-bit colour scaled down. Any thread.
QImage renderImage(const Image &image, const VoiRange &voi);

// The image fitted into `size` (aspect kept by pixel spacing, centred on black) with its
// default window. Any thread.
QImage renderFitted(const Image &image, QSize size);

// A PNG data URL ("data:image/png;base64,...") of the picture.
QString pngDataUrl(const QImage &picture);

} // namespace tavorin::toolkit
