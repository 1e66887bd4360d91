#include "toolkit/rendering/ImageRendering.h"

#include "toolkit/dicom/FrameDecoder.h"

#include <QBuffer>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace tavorin::toolkit {

bool defaultInvert(const Image &image) { return image.photometric == QLatin1String("MONOCHROME1"); }

namespace {

QRgb mapGrey(double v, const DisplayMapping &m) {
    // v is the VOI output, 0..255.
    QRgb c;
    if (m.colorTable) {
        c = (*m.colorTable)[size_t(std::clamp(std::lround(v), 0L, 255L))];
    } else {
        const int g = int(std::lround(v));
        c = qRgb(g, g, g);
    }
    return m.invert ? qRgb(255 - qRed(c), 255 - qGreen(c), 255 - qBlue(c)) : c;
}

} // namespace

std::array<QRgb, 256> displayPalette(const DisplayMapping &mapping) {
    std::array<QRgb, 256> palette;
    for (int level = 0; level < 256; ++level)
        palette[std::size_t(level)] = mapGrey(level, mapping);
    return palette;
}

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
                const auto at = [&](qsizetype k) { return wide ? int(rgb.view().as<quint16>()[k] >> 8) : int(rgb.view().data[k]); };
                line[x] = invertRgb(qRgb(at(i), at(i + 1), at(i + 2)));
            }
        }
        return out;
    }
    if (view.samplesPerPixel == 3) {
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
        const auto colourOf = [&](double stored) {
            return palette[voiLookupLevel(stored * image.slope + image.intercept, voi)];
        };
        const double low = image.minPixelValue, high = image.maxPixelValue;
        if constexpr (std::is_integral_v<T>) {
            // Integer samples: one table entry per stored value between the image's min and max.
            if (high - low < double(1 << 20)) {
                const qint64 base = qint64(low);
                std::vector<QRgb> table(size_t(qint64(high) - base + 1));
                for (size_t i = 0; i < table.size(); ++i)
                    table[i] = colourOf(double(base + qint64(i)));
                for (int y = 0; y < image.rows; ++y) {
                    auto *line = reinterpret_cast<QRgb *>(out.scanLine(y));
                    const T *row = in + qsizetype(y) * image.columns;
                    for (int x = 0; x < image.columns; ++x)
                        line[x] = table[size_t(qint64(row[x]) - base)];
                }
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

QImage renderFitted(const Image &image, QSize size) {
    QImage canvas(size, QImage::Format_RGB888);
    canvas.fill(Qt::black);
    if (image.rows <= 0 || image.columns <= 0)
        return canvas;
    const QImage picture = renderImage(image, DisplayMapping{defaultVoi(image), defaultInvert(image)});
    // Physical size: columns x column spacing wide, rows x row spacing high.
    const double width = image.columns * image.columnPixelSpacing, height = image.rows * image.rowPixelSpacing;
    const double scale = std::min(size.width() / width, size.height() / height);
    const QSizeF drawn(width * scale, height * scale);
    const QRectF target(QPointF((size.width() - drawn.width()) / 2, (size.height() - drawn.height()) / 2), drawn);
    QPainter painter(&canvas);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(target, picture);
    return canvas;
}

QString pngDataUrl(const QImage &picture) {
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    picture.save(&buffer, "PNG");
    return QStringLiteral("data:image/png;base64,") + QString::fromLatin1(png.toBase64());
}

} // namespace tavorin::toolkit
