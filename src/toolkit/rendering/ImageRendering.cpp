/*
 * Turns a decoded image into an RGB32 picture, shrinks it without aliasing and encodes it as text.
 * Samples take one of three routes: palette colour, three-sample colour, or single values sent
 * through slope, intercept, VOI and a 256-entry palette. Drawing composes the picture's transform
 * with the painter's, and where that shrinks the picture it is averaged by area at device
 * resolution before being painted. The averaged copy lives in a cache object owned by the caller,
 * keyed by picture, mapping and target rectangle, so repeated paints with the same key skip the
 * averaging. Large pixel loops are split by rows over the shared workers.
 */
#include "toolkit/rendering/ImageRendering.h"

#include "toolkit/dicom/FrameDecoder.h"
#include "toolkit/volume/RowWorkers.h"

#include <QBuffer>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace tavorin::toolkit {

// In DICOM the lowest MONOCHROME1 value is shown white, so such an image needs its grey levels
// reversed by default.
bool defaultInvert(const Image &image) { return image.photometric == QLatin1String("MONOCHROME1"); }

namespace {

QRgb mapGrey(double v, const DisplayMapping &m) {
    // v is the VOI output, 0..255.
    QRgb c;
    // Only the table index is clamped; the grey branch relies on v already lying in 0..255, since
    // qRgb keeps just the low byte of each component.
    if (m.colorTable) {
        c = (*m.colorTable)[size_t(std::clamp(std::lround(v), 0L, 255L))];
    } else {
        const int g = int(std::lround(v));
        c = qRgb(g, g, g);
    }
    // Inversion comes after the colour lookup, so it complements the map's colours and does not
    // run the map backwards.
    return m.invert ? qRgb(255 - qRed(c), 255 - qGreen(c), 255 - qBlue(c)) : c;
}

} // namespace

// The index is the VOI output level. Inversion is already baked into the entries, so code that
// uses this palette must not invert again.
std::array<QRgb, 256> displayPalette(const DisplayMapping &mapping) {
    std::array<QRgb, 256> palette;
    for (int level = 0; level < 256; ++level)
        palette[std::size_t(level)] = mapGrey(level, mapping);
    return palette;
}

// The two colour routes ignore the VOI and colour table of the mapping and honour only its invert
// flag.
QImage renderImage(const Image &image, const DisplayMapping &mapping) {
    QImage out(image.columns, image.rows, QImage::Format_RGB32);
    const PixelView view = image.pixels.view();
    const auto invertRgb = [&](QRgb c) {
        return mapping.invert ? qRgb(255 - qRed(c), 255 - qGreen(c), 255 - qBlue(c)) : c;
    };
    if (image.palette && view.samplesPerPixel == 1) {
        const PixelBuffer rgb = paletteToRgb(view, *image.palette);
        const bool wide = rgb.type() == SampleType::UInt16;
        for (int y = 0; y < image.rows; ++y) {
            auto *line = reinterpret_cast<QRgb *>(out.scanLine(y));
            for (int x = 0; x < image.columns; ++x) {
                const qsizetype i = (qsizetype(y) * image.columns + x) * 3;
                // The converted pixels are interleaved r, g, b. 16-bit entries keep their high
                // byte, so 0x80FF becomes 128.
                const auto at = [&](qsizetype k) { return wide ? int(rgb.view().as<quint16>()[k] >> 8) : int(rgb.view().data[k]); };
                line[x] = invertRgb(qRgb(at(i), at(i + 1), at(i + 2)));
            }
        }
        return out;
    }
    if (view.samplesPerPixel == 3) {
        // 8-bit samples pass unscaled. Wider ones are scaled so that the image's maximum lands on
        // 255: with a maximum of 4095, a sample of 2048 gives 127.5, cut to 127. The floor of 1.0
        // prevents a division by zero on an all-black image.
        const double scale = bytesPerSample(view.type) == 1 ? 1.0 : 255.0 / std::max(image.maxPixelValue, 1.0);
        visitSampleType(view.type, [&](auto sample) {
            using T = decltype(sample);
            const T *in = view.as<T>();
            const auto c = [&](qsizetype k) { return int(std::clamp(double(in[k]) * scale, 0.0, 255.0)); };
            for (int y = 0; y < image.rows; ++y) {
                auto *line = reinterpret_cast<QRgb *>(out.scanLine(y));
                for (int x = 0; x < image.columns; ++x) {
                    const qsizetype i = (qsizetype(y) * image.columns + x) * 3;
                    line[x] = invertRgb(qRgb(c(i), c(i + 1), c(i + 2)));
                }
            }
        });
        return out;
    }
    visitSampleType(view.type, [&](auto sample) {
        using T = decltype(sample);
        const T *in = view.as<T>();
        const std::array<QRgb, 256> palette = displayPalette(mapping);
        VoiRange voi = mapping.voi;
        voi.exact = voi.exact || image.floatPixelData; // a window typed in or dragged is exact on floats too
        // The window applies to modality values, so slope and intercept come first: stored 1064
        // with slope 1 and intercept -1024 is looked up as 40. The result indexes the palette
        // directly and must stay within 0..255.
        const auto colourOf = [&](double stored) {
            return palette[voiLookupLevel(stored * image.slope + image.intercept, voi)];
        };
        const double low = image.minPixelValue, high = image.maxPixelValue;
        if constexpr (std::is_integral_v<T>) {
            // Integer samples: one table entry per stored value between the image's min and max.
            if (high - low < double(1 << 20)) {
                // The table starts at the minimum so that negative samples get valid indices: a
                // range of -1024..3071 gives 4096 entries, with sample 0 at index 1024. The pixel
                // loop does no bounds check, so minPixelValue and maxPixelValue must enclose every
                // stored sample.
                const qint64 base = qint64(low);
                std::vector<QRgb> table(size_t(qint64(high) - base + 1));
                for (size_t i = 0; i < table.size(); ++i)
                    table[i] = colourOf(double(base + qint64(i)));
                // Large frames (mammograms, CR) take their rows to several cores.
                uchar *bits = out.bits();
                const qsizetype stride = out.bytesPerLine();
                const auto lookUpRows = [&](int first, int end) {
                    for (int y = first; y < end; ++y) {
                        auto *line = reinterpret_cast<QRgb *>(bits + y * stride);
                        const T *row = in + qsizetype(y) * image.columns;
                        for (int x = 0; x < image.columns; ++x)
                            line[x] = table[size_t(qint64(row[x]) - base)];
                    }
                };
                // A 1024 x 1024 frame is the smallest square one to use several cores; 512 x 512
                // stays at one thread.
                const int threads = qsizetype(image.rows) * image.columns >= (1 << 20) ? usableCores() : 1;
                // The row function refers to locals such as the table, so the run has to be
                // complete before this scope ends.
                RowWorkers::shared().run(image.rows, std::max(16, image.rows / (threads * 4)), threads, lookUpRows);
                // This leaves only the lambda; the finished picture is returned below. Float
                // samples, and integers spanning 2^20 or more, go on to the loop that maps each
                // pixel directly.
                return;
            }
        }
        for (int y = 0; y < image.rows; ++y) {
            auto *line = reinterpret_cast<QRgb *>(out.scanLine(y));
            const T *row = in + qsizetype(y) * image.columns;
            for (int x = 0; x < image.columns; ++x)
                line[x] = colourOf(double(row[x]));
        }
    });
    return out;
}

namespace {

// For each output pixel along one axis, the source pixels its footprint covers and their weights
// (summing to one).
struct Footprints {
    std::vector<int> first;   // first source pixel of output pixel i
    std::vector<int> begin;   // index into weights of output pixel i; one more entry at the end
    // Weights of all output pixels, end to end. Those of pixel i run from begin[i] up to begin[i +
    // 1] and belong to consecutive source pixels starting at first[i].
    std::vector<float> weights;
};

// Output pixels outFirst.. outFirst + outCount - 1 of an axis where source coordinate u lands at
// s u + t, over a source of `count` pixels.
Footprints footprints(int outFirst, int outCount, double s, double t, int count) {
    Footprints f;
    f.first.reserve(std::size_t(outCount));
    f.begin.reserve(std::size_t(outCount) + 1);
    for (int i = 0; i < outCount; ++i) {
        // The edges of the output pixel are mapped back to source coordinates, so s must not be
        // zero. A negative s (a mirrored axis) reverses them, hence the swap. With s = 0.4 and t =
        // 0, output pixel 1 covers 2.5 to 5.
        double a = (outFirst + i - t) / s, b = (outFirst + i + 1 - t) / s;
        if (a > b)
            std::swap(a, b);
        a = std::clamp(a, 0.0, double(count));
        b = std::clamp(b, 0.0, double(count));
        f.begin.push_back(int(f.weights.size()));
        // Also keeps the division by b - a below away from zero.
        if (b - a < 1e-9) {
            // Off the picture (an edge pixel): the nearest source pixel.
            f.first.push_back(std::clamp(int(std::floor(a)), 0, count - 1));
            f.weights.push_back(1.0f);
            continue;
        }
        // The ceiling minus one leaves out a pixel that merely touches b. For 2.5 to 5 this gives
        // pixels 2, 3 and 4 with weights 0.2, 0.4 and 0.4. Dividing by the clipped width keeps the
        // sum at one, so border pixels do not darken.
        const int k0 = std::clamp(int(std::floor(a)), 0, count - 1), k1 = std::clamp(int(std::ceil(b)) - 1, k0, count - 1);
        f.first.push_back(k0);
        for (int k = k0; k <= k1; ++k)
            f.weights.push_back(float((std::min(b, k + 1.0) - std::max(a, double(k))) / (b - a)));
    }
    f.begin.push_back(int(f.weights.size()));
    return f;
}

} // namespace

// The filter is separable: the columns of a source row are averaged first, then added with that
// row's weight. Pixel (0, 0) of the result corresponds to the top left of `out`, not to the origin
// of the output coordinates.
QImage areaAverage(const QImage &source, double sx, double tx, double sy, double ty, QRect out) {
    const QImage picture = source.format() == QImage::Format_RGB32 ? source : source.convertToFormat(QImage::Format_RGB32);
    QImage result(out.size(), QImage::Format_RGB32);
    if (out.isEmpty() || picture.isNull())
        return result;
    const Footprints fx = footprints(out.left(), out.width(), sx, tx, picture.width());
    const Footprints fy = footprints(out.top(), out.height(), sy, ty, picture.height());
    const int width = out.width();
    const auto rows = [&](int firstRow, int endRow) {
        // Allocated per block of rows, so that blocks running at the same time do not share sums.
        std::vector<float> acc(std::size_t(width) * 3);
        for (int j = firstRow; j < endRow; ++j) {
            std::fill(acc.begin(), acc.end(), 0.0f);
            for (int t = fy.begin[std::size_t(j)]; t < fy.begin[std::size_t(j) + 1]; ++t) {
                const float wv = fy.weights[std::size_t(t)];
                // The source row is the footprint's first row plus the position within its
                // weights. constScanLine does not detach, so the blocks can read the same picture.
                const auto *line = reinterpret_cast<const QRgb *>(picture.constScanLine(fy.first[std::size_t(j)] + t - fy.begin[std::size_t(j)]));
                for (int i = 0; i < width; ++i) {
                    const QRgb *p = line + fx.first[std::size_t(i)];
                    float r = 0, g = 0, b = 0;
                    for (int k = fx.begin[std::size_t(i)], n = 0; k < fx.begin[std::size_t(i) + 1]; ++k, ++n) {
                        const float w = fx.weights[std::size_t(k)];
                        r += w * float(qRed(p[n]));
                        g += w * float(qGreen(p[n]));
                        b += w * float(qBlue(p[n]));
                    }
                    acc[std::size_t(i) * 3] += wv * r;
                    acc[std::size_t(i) * 3 + 1] += wv * g;
                    acc[std::size_t(i) * 3 + 2] += wv * b;
                }
            }
            auto *dst = reinterpret_cast<QRgb *>(result.scanLine(j));
            const auto level = [](float v) { return std::clamp(int(v + 0.5f), 0, 255); };
            for (int i = 0; i < width; ++i)
                dst[i] = qRgb(level(acc[std::size_t(i) * 3]), level(acc[std::size_t(i) * 3 + 1]), level(acc[std::size_t(i) * 3 + 2]));
        }
    };
    const int threads = usableCores();
    RowWorkers::shared().run(out.height(), std::max(4, out.height() / (threads * 4)), threads, rows);
    return result;
}

void drawPicture(QPainter &painter, const QImage &picture, const QTransform &toLogical, FilteredPicture &cache) {
    const QRectF whole(0, 0, picture.width(), picture.height());
    // Logical coordinates to device pixels (a device pixel ratio, a world transform).
    const QTransform logicalToDevice = painter.worldTransform().inverted() * painter.deviceTransform();
    // Transforms apply left to right: picture to logical, then logical to device. A scale of 0.25
    // on a painter with pixel ratio 2 therefore counts as 0.5.
    const QTransform toDevice = toLogical * painter.deviceTransform();
    const auto plain = [&] {
        painter.save();
        painter.setTransform(toLogical, true);
        painter.drawImage(whole, picture);
        painter.restore();
    };
    if (picture.isNull())
        return;
    // Mirroring still qualifies, as it only changes signs. A quarter turn does not, because its
    // scale sits in m12 and m21.
    const bool axisAligned = std::abs(toDevice.m12()) < 1e-9 && std::abs(toDevice.m21()) < 1e-9 && toDevice.isAffine();
    if (axisAligned) {
        // Shrinking along one axis is enough to need the filter. A zero scale is sent to the plain
        // draw because the footprints divide by it.
        const double sx = toDevice.m11(), sy = toDevice.m22();
        if (std::min(std::abs(sx), std::abs(sy)) >= 1 - 1e-9 || sx == 0 || sy == 0)
            return plain();
        // The device pixels whose centres the picture covers, within the device.
        const QRectF landed = toDevice.mapRect(whole).intersected(logicalToDevice.mapRect(QRectF(painter.window())));
        // Pixel p has its centre at p + 0.5. A span of 10.3 to 20.6 gives pixels 10 to 20; the -1
        // is there because QRect's second corner is inclusive.
        const QRect device(QPoint(int(std::ceil(landed.left() - 0.5)), int(std::ceil(landed.top() - 0.5))),
                           QPoint(int(std::ceil(landed.right() - 0.5)) - 1, int(std::ceil(landed.bottom() - 0.5)) - 1));
        if (device.isEmpty())
            return;
        if (cache.source != picture.cacheKey() || cache.mapping != toDevice || cache.device != device) {
            cache.image = areaAverage(picture, sx, toDevice.dx(), sy, toDevice.dy(), device);
            cache.source = picture.cacheKey();
            cache.mapping = toDevice;
            cache.device = device;
        }
        painter.save();
        // Cancels the painter's own logical-to-device step, so that the averaged image lands one
        // to one on device pixels and is not resampled.
        painter.setWorldTransform(QTransform::fromTranslate(device.left(), device.top()) * logicalToDevice.inverted());
        painter.drawImage(QPointF(0, 0), cache.image);
        painter.restore();
        return;
    }
    // Rotated: reduce by the whole factors the scale along each picture axis allows, then draw
    // as usual. The mapping kept is the factors', so that turning and panning reuse it.
    const int fx = int(std::max(1.0, std::floor(1 / std::max(std::hypot(toDevice.m11(), toDevice.m12()), 1e-6) + 1e-9)));
    const int fy = int(std::max(1.0, std::floor(1 / std::max(std::hypot(toDevice.m21(), toDevice.m22()), 1e-6) + 1e-9)));
    if (fx == 1 && fy == 1)
        return plain();
    const QTransform factors = QTransform::fromScale(fx, fy);
    // Rounded up so that a partial last block is kept: 1001 columns at factor 2 give 501.
    const QRect reduced(0, 0, (picture.width() + fx - 1) / fx, (picture.height() + fy - 1) / fy);
    // Both branches share one cache. Their keys cannot be confused: these factors are at least 1,
    // while an axis-aligned mapping is cached only if one of its scales is below 1.
    if (cache.source != picture.cacheKey() || cache.mapping != factors || cache.device != reduced) {
        cache.image = areaAverage(picture, 1.0 / fx, 0, 1.0 / fy, 0, reduced);
        cache.source = picture.cacheKey();
        cache.mapping = factors;
        cache.device = reduced;
    }
    painter.save();
    painter.setTransform(toLogical, true);
    // The source rectangle uses the exact quotient, 500.5 for 1001 columns at factor 2, so the
    // partial last block is not stretched to full width.
    painter.drawImage(whole, cache.image, QRectF(0, 0, whole.width() / fx, whole.height() / fy));
    painter.restore();
}

QImage renderFitted(const Image &image, QSize size) {
    QImage canvas(size, QImage::Format_RGB888);
    canvas.fill(Qt::black);
    if (image.rows <= 0 || image.columns <= 0)
        return canvas;
    const QImage picture = renderImage(image, DisplayMapping{defaultVoi(image), defaultInvert(image)});
    // Physical size: columns x column spacing wide, rows x row spacing high.
    const double width = image.columns * image.columnPixelSpacing, height = image.rows * image.rowPixelSpacing;
    // The smaller ratio fits both sides. A 512 x 512 image with column spacing 0.5 and row spacing
    // 1 measures 256 x 512; in a 256 x 256 canvas the scale is 0.5, so it is drawn 128 x 256 with
    // 64 black pixels left and right. Spacings must be positive.
    const double scale = std::min(size.width() / width, size.height() / height);
    const QSizeF drawn(width * scale, height * scale);
    const QRectF target(QPointF((size.width() - drawn.width()) / 2, (size.height() - drawn.height()) / 2), drawn);
    QTransform toCanvas = QTransform::fromTranslate(target.left(), target.top());
    // QTransform::scale acts before the translation already set, so the offset stays in canvas
    // pixels.
    toCanvas.scale(target.width() / picture.width(), target.height() / picture.height());
    QPainter painter(&canvas);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // Needed only to satisfy drawPicture; it is dropped after this single draw.
    FilteredPicture filtered;
    drawPicture(painter, picture, toCanvas, filtered);
    return canvas;
}

// The PNG is encoded in memory. If encoding fails, as for a null picture, the result is the bare
// prefix with no data after it.
QString pngDataUrl(const QImage &picture) {
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    picture.save(&buffer, "PNG");
    return QStringLiteral("data:image/png;base64,") + QString::fromLatin1(png.toBase64());
}

} // namespace tavorin::toolkit
