#pragma once

#include "toolkit/loading/Image.h"

#include <QPointF>
#include <QPolygonF>
#include <QRectF>
#include <QString>

#include <functional>

// Measurement on one image, in image coordinates: x along columns, y along rows, continuous, so
// that the centre of pixel (column c, row r) is (c + 0.5, r + 0.5). Pure; any thread.
namespace tavorin::toolkit {

// Statistics over the pixels whose centres lie inside a shape, in modality units.
struct PixelStatistics {
    qint64 count = 0;
    double mean = 0;
    double stdDev = 0; // population
    double min = 0;
    double max = 0;
};

// The value a measurement reads at a pixel: the stored value through the modality rescale
// (Hounsfield units for CT; body-weight SUV for PT images scaled on load), the luminance for
// colour images (for PALETTE COLOR, of the colour the index stands for).
double modalityValue(const Image &image, int column, int row);
// "HU" for CT, "SUV" for scaled PT, "raw" otherwise.
QString modalityUnit(const Image &image);

// Millimetres along image x and y, or 1 each (pixels) when the image gives no spacing.
QPointF pixelSize(const Image &image);
// "mm" and "mm²", or "px" and "px²" without spacing.
QString lengthUnit(const Image &image);
QString areaUnit(const Image &image);

// The length of a segment in the image's length unit.
double segmentLength(const Image &image, QPointF a, QPointF b);

// Statistics of the pixels whose centres pass `inside`, over the pixels of `bounds` (clipped to
// the image); NaN pixels (outside the volume a plane was cut from) do not count. An empty result
// has count 0.
PixelStatistics statisticsWhere(const Image &image, const QRectF &bounds, const std::function<bool(QPointF)> &inside);

// The three shapes' pixel statistics and geometric areas (in the image's area unit).
PixelStatistics ellipseStatistics(const Image &image, const QRectF &bounds);
PixelStatistics rectangleStatistics(const Image &image, const QRectF &bounds);
// A closed outline; a self-crossing one counts what the non-zero winding rule fills.
PixelStatistics polygonStatistics(const Image &image, const QPolygonF &outline);
double ellipseArea(const Image &image, const QRectF &bounds);
double rectangleArea(const Image &image, const QRectF &bounds);
// The area the outline fills by the non-zero winding rule: a figure eight counts both loops, a
// loop wound against the outline is a hole.
double polygonArea(const Image &image, const QPolygonF &outline);

} // namespace tavorin::toolkit
