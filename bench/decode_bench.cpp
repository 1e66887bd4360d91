// Single-thread decode throughput: every frame of each file, decoded `rounds` times on this thread.
// Prints one line per file: "<file> <frames> frames <seconds> s <frames per second> fps".
// --in-process decodes JPEG 2000, HTJ2K and JPEG-LS on this thread too, without decoder processes
// (their cost);
// --keep holds every decoded frame until the end, as the image cache does, so that each frame
// lands in fresh memory as in the viewer.
// usage: decode-bench [--rounds N] [--in-process] [--keep] FILE...
#include "toolkit/dicom/DicomFile.h"
#include "toolkit/dicom/FrameDecoder.h"
#include "toolkit/dicom/PixelData.h"
#include "toolkit/dicom/isolation/DecoderProcesses.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>

#include <cstdio>

using namespace tavorin::toolkit;

int main(int argc, char *argv[]) {
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    int rounds = 5;
    bool keep = false;
    QStringList files;
    while (!args.isEmpty()) {
        const QString arg = args.takeFirst();
        if (arg == QLatin1String("--rounds") && !args.isEmpty())
            rounds = args.takeFirst().toInt();
        else if (arg == QLatin1String("--keep"))
            keep = true;
        else if (arg == QLatin1String("--in-process"))
            DecoderProcesses::shared().setIsolated(false);
        else
            files << arg;
    }
    for (const QString &path : files) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "%s: cannot read\n", qPrintable(path));
            return 1;
        }
        const QByteArray bytes = file.readAll();
        try {
            auto parsed = std::make_shared<const DicomFile>(DicomFile::parse(bytes));
            const auto pixels = PixelData::from(parsed);
            (void)decodeFrame(*pixels, 0); // decoder processes start once per run, not per frame
            QElapsedTimer timer;
            timer.start();
            qint64 checksum = 0;
            std::vector<DecodedFrame> kept;
            for (int r = 0; r < rounds; ++r) {
                for (int k = 0; k < pixels->frameCount(); ++k) {
                    DecodedFrame frame = decodeFrame(*pixels, k);
                    checksum += frame.pixels.view().data[0];
                    if (keep)
                        kept.push_back(std::move(frame));
                }
            }
            const double seconds = double(timer.nsecsElapsed()) / 1e9;
            const int frames = pixels->frameCount() * rounds;
            std::printf("%s %d frames %.4f s %.1f fps (checksum %lld)\n", qPrintable(path), frames, seconds,
                        frames / seconds, static_cast<long long>(checksum));
        } catch (const std::exception &e) {
            std::fprintf(stderr, "%s: %s\n", qPrintable(path), e.what());
            return 1;
        }
    }
    return 0;
}
