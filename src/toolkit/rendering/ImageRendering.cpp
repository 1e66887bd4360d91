#include "toolkit/rendering/ImageRendering.h"

#include "toolkit/dicom/FrameDecoder.h"

#include <QBuffer>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace tavorin::toolkit {

VoiRange defaultVoi(const Image &image) {
    if (!image.windowCenters.isEmpty() && !image.windowWidths.isEmpty() && image.windowWidths.first() > 0)
        return {image.windowCenters.first(), image.windowWidths.first()};
    const double a = image.minPixelValue * image.slope + image.intercept;
    const double b = image.maxPixelValue * image.slope + image.intercept;
    const double low = std::min(a, b), high = std::max(a, b);
    return {(low + high) / 2, std::max(high - low, 1.0)};
}

QImage renderImage(const Image &image, const VoiRange &voi) {
    QImage out(image.columns, image.rows, QImage::Format_RGB888);
    const PixelView view = image.pixels.view();
    if (image.palette && view.samplesPerPixel == 1) {
        const PixelBuffer rgb = paletteToRgb(view, *image.palette);
        const bool wide = rgb.type() == SampleType::UInt16;
        for (int y = 0; y < image.rows; ++y) {
            uchar *line = out.scanLine(y);
            for (int x = 0; x < image.columns * 3; ++x) {
                const qsizetype i = qsizetype(y) * image.columns * 3 + x;
                line[x] = wide ? uchar(rgb.view().as<quint16>()[i] >> 8) : rgb.view().data[i];
            }
        }
        return out;
    }
    if (view.samplesPerPixel == 3) {
        const double scale = bytesPerSample(view.type) == 1 ? 1.0 : 255.0 / std::max(image.maxPixelValue, 1.0);
        visitSampleType(view.type, [&](auto sample) {
            using T = decltype(sample);
            const T *in = view.as<T>();
            for (int y = 0; y < image.rows; ++y) {
                uchar *line = out.scanLine(y);
                for (int x = 0; x < image.columns * 3; ++x)
                    line[x] = uchar(std::clamp(double(in[qsizetype(y) * image.columns * 3 + x]) * scale, 0.0, 255.0));
            }
        });
        return out;
    }
    const bool invert = image.photometric == QLatin1String("MONOCHROME1");
    visitSampleType(view.type, [&](auto sample) {
        using T = decltype(sample);
        const T *in = view.as<T>();
        for (int y = 0; y < image.rows; ++y) {
            uchar *line = out.scanLine(y);
            for (int x = 0; x < image.columns; ++x) {
                const double modality = double(in[qsizetype(y) * image.columns + x]) * image.slope + image.intercept;
                double v = applyVoiLinear(modality, voi);
                if (invert)
                    v = 255 - v;
                line[3 * x] = line[3 * x + 1] = line[3 * x + 2] = uchar(std::lround(v));
            }
        }
    });
    return out;
}

QImage renderFitted(const Image &image, QSize size) {
    QImage canvas(size, QImage::Format_RGB888);
    canvas.fill(Qt::black);
    if (image.rows <= 0 || image.columns <= 0)
        return canvas;
    const QImage picture = renderImage(image, defaultVoi(image));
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
