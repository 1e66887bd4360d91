#pragma once

#include "toolkit/loading/Image.h"
#include "toolkit/rendering/Voi.h"

#include <QImage>
#include <QSize>

#include <array>

namespace tavorin::toolkit {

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
