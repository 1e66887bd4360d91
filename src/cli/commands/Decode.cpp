/*
 * Decodes one frame of a DICOM file and writes its pixels as a NumPy array, without opening the
 * store. decodeCommand reads the arguments, parses and decodes the file, turns palette indices
 * into RGB and hands a view of the result to writeNpy. Mistakes in the arguments end with status
 * 2, failures to read, decode or write with 1.
 */
#include "cli/Cli.h"

#include "toolkit/dicom/FrameDecoder.h"
#include "toolkit/dicom/PixelData.h"

#include <QFile>

namespace tavorin::cli {

namespace {

// Writes a NumPy .npy (format 1.0): rows x columns, or rows x columns x 3 for colour.
bool writeNpy(const QString &path, const toolkit::PixelView &pixels, QString &error) {
    QByteArray header = QByteArray("{'descr': '") + toolkit::numpyType(pixels.type) + "', 'fortran_order': False, 'shape': (" +
                        QByteArray::number(pixels.rows) + ", " + QByteArray::number(pixels.columns) +
                        (pixels.samplesPerPixel > 1 ? ", " + QByteArray::number(pixels.samplesPerPixel) : QByteArray()) +
                        "), }";
    // Magic, version and length take 10 bytes; the header ends in a newline at a multiple of 64.
    const qsizetype total = ((10 + header.size() + 1 + 63) / 64) * 64;
    // For a 63-byte dictionary, total is (10 + 63 + 1 + 63) / 64 = 2 blocks, or 128 bytes. That
    // leaves 54 spaces and the newline, and a header of 118 bytes.
    header.append(QByteArray(total - 10 - header.size() - 1, ' ')).append('\n');
    // The length is given because the last byte of the version is zero, and a read up to the
    // terminator would drop it.
    QByteArray out("\x93NUMPY\x01\x00", 8);
    // The header length is two bytes, low byte first, as format 1.0 wants: 118 becomes 0x76 0x00.
    out.append(char(header.size() & 0xff)).append(char(header.size() >> 8)).append(header);
    out.append(reinterpret_cast<const char *>(pixels.data), pixels.byteCount());
    QFile file(path);
    // flush() makes a write error that buffering held back, such as a full disk, show here and not
    // go unnoticed when the file closes.
    if (!file.open(QIODevice::WriteOnly) || file.write(out) != out.size() || !file.flush()) {
        error = file.errorString();
        return false;
    }
    return true;
}

int decodeCommand(QStringList args) {
    int frame = 0;
    QString out, input;
    // Arguments are consumed from the front. An option without its value matches neither option
    // branch, and its leading "--" keeps it from being taken as the input, so it ends in the usage
    // text, as a second input file does.
    while (!args.isEmpty()) {
        const QString arg = args.takeFirst();
        if (arg == QLatin1String("--frame") && !args.isEmpty()) {
            bool ok = false;
            frame = args.takeFirst().toInt(&ok);
            if (!ok || frame < 0) {
                printError(QStringLiteral("--frame needs a frame index of 0 or more"));
                return 2;
            }
        } else if (arg == QLatin1String("--out") && !args.isEmpty()) {
            out = args.takeFirst();
        } else if (input.isEmpty() && !arg.startsWith(QLatin1String("--"))) {
            input = arg;
        } else {
            return usage();
        }
    }
    if (input.isEmpty() || out.isEmpty())
        return usage();
    QFile file(input);
    if (!file.open(QIODevice::ReadOnly)) {
        printError(QStringLiteral("%1: cannot read: %2").arg(input, file.errorString()));
        return 1;
    }
    try {
        auto parsed = std::make_shared<const toolkit::DicomFile>(toolkit::DicomFile::parse(toolkit::DicomFile::asPart10(file.readAll())));
        const auto pixelData = toolkit::PixelData::from(parsed);
        toolkit::DecodedFrame decoded = toolkit::decodeFrame(*pixelData, frame);
        // Stays null unless the frame is a palette image. It is declared out here because the view
        // passed to writeNpy points into it.
        toolkit::PixelBuffer rgb;
        if (decoded.photometric == QLatin1String("PALETTE COLOR"))
            rgb = toolkit::paletteToRgb(decoded.pixels.view(), pixelData->module());
        QString error;
        if (!writeNpy(out, rgb.isNull() ? decoded.pixels.view() : rgb.view(), error)) {
            printError(QStringLiteral("%1: cannot write: %2").arg(out, error));
            return 1;
        }
        return 0;
    } catch (const std::exception &e) {
        printError(QStringLiteral("%1: %2").arg(input, QString::fromUtf8(e.what())));
        return 1;
    }
}

const bool registered = registerCommand({QStringLiteral("decode"), 12,
                            "  decode FILE [--frame K] --out PATH.npy\n"
                            "                          frame K (0-based, default 0) as stored values in a NumPy file; RGB for colour\n",
                            decodeCommand});

} // namespace

} // namespace tavorin::cli
