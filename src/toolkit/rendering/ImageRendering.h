#pragma once

#include "toolkit/loading/Image.h"

#include <QImage>
#include <QSize>

#include <array>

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

// How stored values become colours: the VOI window (modality units), then a colour table
// stretched over the window (or grey), then inversion.
struct DisplayMapping {
    VoiRange voi;
    bool invert = false;
    const std::array<QRgb, 256> *colorTable = nullptr; // none: grey levels
};

// The colours of the VOI output levels 0..255 under the mapping: colour table or grey, then
// inversion.
std::array<QRgb, 256> displayPalette(const DisplayMapping &mapping);

// Whether the image is shown inverted before anyone changes it: MONOCHROME1 is.
bool defaultInvert(const Image &image);

// The image as RGB32 at its own size: for grey images modality rescale, the linear VOI function,
// the colour table or grey, inversion; colour images as they are (16-bit scaled down), palettes
// looked up, inversion. Any thread.
QImage renderImage(const Image &image, const DisplayMapping &mapping);

// The image fitted into `size` (aspect kept by pixel spacing, centred on black) with its
// default window. Any thread.
QImage renderFitted(const Image &image, QSize size);

// A PNG data URL ("data:image/png;base64,...") of the picture.
QString pngDataUrl(const QImage &picture);

} // namespace tavorin::toolkit
