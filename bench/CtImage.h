#pragma once

#include "toolkit/loading/Image.h"

#include <algorithm>
#include <cmath>
#include <random>

// A synthetic 512 x 512 16-bit CT frame for the benchmarks: soft tissue in a round body, air
// outside, noise from `seed`; 0.7 mm pixels in frame of reference "1.2.3".
inline tavorin::toolkit::ImagePtr benchCtImage(const QString &id, int seed) {
    using namespace tavorin::toolkit;
    auto image = std::make_shared<Image>();
    image->imageId = id;
    image->rows = image->columns = 512;
    image->photometric = "MONOCHROME2";
    image->slope = 1;
    image->intercept = -1024;
    image->rowPixelSpacing = image->columnPixelSpacing = 0.7;
    image->hasPixelSpacing = true;
    image->modality = "CT";
    image->frameOfReferenceUID = "1.2.3";
    image->windowCenters = {40};
    image->windowWidths = {400};
    image->pixels = PixelBuffer(SampleType::UInt16, 512, 512, 1);
    std::mt19937 random(seed);
    std::normal_distribution<double> noise(0, 12);
    quint16 *p = image->pixels.as<quint16>();
    for (int y = 0; y < 512; ++y)
        for (int x = 0; x < 512; ++x) {
            const double r = std::hypot(x - 256.0, y - 256.0);
            p[y * 512 + x] = quint16(std::clamp(r < 200 ? 1064 + noise(random) : 24.0, 0.0, 4095.0));
        }
    image->minPixelValue = 0;
    image->maxPixelValue = 4095;
    return image;
}

// A synthetic 3340 x 2670 16-bit frame (the size of a mammogram or CR plate): fine stripes whose
// period follows `seed`, 0.1 mm pixels, a window of its own.
inline tavorin::toolkit::ImagePtr benchLargeImage(const QString &id, int seed) {
    using namespace tavorin::toolkit;
    constexpr int columns = 3340, rows = 2670;
    auto image = std::make_shared<Image>();
    image->imageId = id;
    image->columns = columns;
    image->rows = rows;
    image->photometric = "MONOCHROME2";
    image->rowPixelSpacing = image->columnPixelSpacing = 0.1;
    image->hasPixelSpacing = true;
    image->modality = "MG";
    image->windowCenters = {2048};
    image->windowWidths = {4096};
    image->pixels = PixelBuffer(SampleType::UInt16, columns, rows, 1);
    quint16 *p = image->pixels.as<quint16>();
    const double period = 2.5 + seed % 7;
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < columns; ++x)
            p[qsizetype(y) * columns + x] = quint16(2048 + 1800 * std::sin((x + 0.5 * y) * 6.283185307 / period));
    image->minPixelValue = 248;
    image->maxPixelValue = 3848;
    return image;
}
