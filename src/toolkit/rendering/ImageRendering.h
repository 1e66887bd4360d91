#pragma once

#include "toolkit/loading/Image.h"
#include "toolkit/rendering/Voi.h"

#include <QImage>
#include <QRect>
#include <QSize>
#include <QTransform>

class QPainter;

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

// `picture` (RGB32) where its pixel (u, v) lands at device point (sx u + tx, sy v + ty) (a scale
// may be negative: a flip), drawn into the device pixels of `out`: each the mean of the picture
// over the part of its footprint inside the picture (area weighted). Rows split among the cores.
QImage areaAverage(const QImage &picture, double sx, double tx, double sy, double ty, QRect out);

// The filtered picture of the last drawPicture call that needed one, and what it was made from.
// Holds at most the device pixels the picture covers (axis-aligned), else the picture reduced
// by at least two along one axis.
struct FilteredPicture {
    qint64 source = 0; // QImage::cacheKey of the picture filtered
    QTransform mapping;
    QRect device;
    QImage image;
};

// Draws `picture` through `toLogical` (picture pixels to the painter's coordinates, before its
// own transform). Where it lands at one device pixel per picture pixel or more it is drawn as it
// is, with the painter's hints. Smaller, it is filtered first, so that fine structure does not
// alias: axis-aligned (no rotation but by 180 degrees) each device pixel is the area average of
// the picture under it; otherwise the picture is box-reduced by the whole factor the scale allows
// and then drawn with the painter's hints. `cache` keeps the filtered picture between calls with
// the same picture and mapping. UI thread or any thread owning the painter.
void drawPicture(QPainter &painter, const QImage &picture, const QTransform &toLogical, FilteredPicture &cache);

// The image fitted into `size` (aspect kept by pixel spacing, centred on black) with its
// default window. Any thread.
QImage renderFitted(const Image &image, QSize size);

// A PNG data URL ("data:image/png;base64,...") of the picture.
QString pngDataUrl(const QImage &picture);

} // namespace tavorin::toolkit
