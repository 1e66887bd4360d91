// Renders resources/app/logo.svg into the application icons: icon-N.png for each size and
// tavorin.ico (the 16 to 256 images, each stored as PNG). Usage: tavorin-render-icons DIR
#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <QtEndian>

#include <cstdio>

// Loads the SVG once, paints it at each size onto a transparent image and encodes that to PNG in
// memory, so the same bytes go to the size's own file and, for some sizes, into the icon
// container. The container is built last from those kept streams. Exits with 2 on wrong usage and
// 1 when reading the SVG or writing a file fails.
int main(int argc, char *argv[]) {
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: tavorin-render-icons DIR\n");
        return 2;
    }
    const QDir dir(QString::fromLocal8Bit(argv[1]));
    QSvgRenderer renderer(dir.filePath(QStringLiteral("logo.svg")));
    if (!renderer.isValid()) {
        std::fprintf(stderr, "cannot read logo.svg in %s\n", argv[1]);
        return 1;
    }
    QList<QByteArray> icoImages;
    // Must keep the order of the loop below, since entry i of the directory pairs icoSizes[i] with
    // icoImages[i]; 128 gets only its PNG file.
    const QList<int> icoSizes{16, 24, 32, 48, 64, 256};
    for (int size : {16, 24, 32, 48, 64, 128, 256}) {
        QImage image(size, size, QImage::Format_ARGB32);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        renderer.render(&painter);
        painter.end();
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "PNG");
        QFile out(dir.filePath(QStringLiteral("icon-%1.png").arg(size)));
        if (!out.open(QIODevice::WriteOnly) || out.write(png) != png.size())
            return 1;
        if (icoSizes.contains(size))
            icoImages << png;
    }
    // ICO: header, one directory entry per image, then the PNG streams.
    QByteArray ico;
    auto put16 = [&ico](quint16 v) { char b[2]; qToLittleEndian(v, b); ico.append(b, 2); };
    auto put32 = [&ico](quint32 v) { char b[4]; qToLittleEndian(v, b); ico.append(b, 4); };
    put16(0);
    put16(1);
    put16(quint16(icoImages.size()));
    // The first stream starts after the 6-byte header and the 16-byte entries: with six images, at
    // 6 + 96 = 102.
    quint32 offset = 6 + 16 * quint32(icoImages.size());
    for (int i = 0; i < icoImages.size(); ++i) {
        const int size = icoSizes[i];
        // Width and height have one byte each, so 256 does not fit and is written as 0.
        ico.append(char(size >= 256 ? 0 : size));
        ico.append(char(size >= 256 ? 0 : size));
        ico.append(char(0));
        ico.append(char(0));
        put16(1);
        put16(32);
        put32(quint32(icoImages[i].size()));
        put32(offset);
        offset += quint32(icoImages[i].size());
    }
    for (const QByteArray &png : icoImages)
        ico.append(png);
    QFile out(dir.filePath(QStringLiteral("tavorin.ico")));
    return out.open(QIODevice::WriteOnly) && out.write(ico) == ico.size() ? 0 : 1;
}
