/*
 * Picks the window an image is first shown with, from its own window values when the first width
 * is above 0 and else from its pixel values after rescale.
 */
#include "toolkit/rendering/Voi.h"

namespace tavorin::toolkit {

VoiRange defaultVoi(const Image &image) {
    if (!image.windowCenters.isEmpty() && !image.windowWidths.isEmpty() && image.windowWidths.first() > 0)
        return {image.windowCenters.first(), image.windowWidths.first(), image.floatPixelData};
    // A negative slope swaps the two ends, so they are ordered before use.
    const double a = image.minPixelValue * image.slope + image.intercept;
    const double b = image.maxPixelValue * image.slope + image.intercept;
    VoiRange range = voiOfRange(std::min(a, b), std::max(a, b));
    range.exact = image.floatPixelData;
    return range;
}

VoiRange voiOfRange(double low, double high) {
    // A flat image shows its one value as black rather than white.
    if (high - low < 1e-9)
        return {low + 0.5, 1};
    return {(low + high) / 2, high - low};
}

} // namespace tavorin::toolkit
