/*
 * Measures how fast the stored images load by sending each frame through the image cache and
 * timing it. It builds one image id per frame, connects to the cache's events, starts the prefetch
 * and runs a local event loop until each id has been added or has failed, or until the cache
 * reports that it is full. The listeners must be connected before the prefetch starts, or early
 * results would go uncounted.
 */
#include "cli/Cli.h"

#include "app/Async.h"
#include "imaging/ImagingEngineService.h"
#include "store/DicomStore.h"
#include "store/StoreImageAccess.h"
#include "store/TagReader.h"
#include "toolkit/loading/DecodeWorkers.h"
#include "toolkit/loading/Events.h"

#include <QElapsedTimer>
#include <QEventLoop>

namespace tavorin::cli {

namespace {

// Prefetches every frame of the store as the viewer does after an import and reports the rate.
int prefetchCommand(QStringList args) {
    // Left unset without --workers, so the existing worker count is kept. Zero, negative and
    // non-numeric counts are refused.
    std::optional<int> workers;
    if (args.size() == 2 && args.first() == QLatin1String("--workers")) {
        bool ok = false;
        workers = args.at(1).toInt(&ok);
        if (!ok || *workers < 1)
            return usage();
    } else if (!args.isEmpty()) {
        return usage();
    }
    try {
        blockOn(ImagingEngineService::shared().init());
        blockOn(DicomStore::shared().init());
        if (workers)
            toolkit::DecodeWorkers::setWorkerCount(*workers);
        const QList<DicomTagRecord> records = blockOn(DicomStore::shared().getAllIndexedDBDicomTags());
        // Frames are numbered from 0: a record with three frames gives three ids ending in frames
        // 0, 1 and 2.
        QStringList ids;
        for (const DicomTagRecord &r : records)
            for (int k = 0; k < r.frameCount(); ++k)
                ids << storeImageId(r.StudyInstanceUID.value_or(QString()), r.SeriesInstanceUID.value_or(QString()),
                                    r.SOPInstanceUID.value_or(QString()), k);
        int done = 0, failed = 0;
        QEventLoop loop;
        // Failures pass through here as well, so 8 loaded and 2 failed frames complete a list of
        // 10 and end the loop.
        auto count = [&] {
            if (++done == ids.size())
                loop.quit();
        };
        // The loop is the context object of these connections, so they end with it and the lambdas
        // cannot run after the locals they capture are gone.
        QObject::connect(&toolkit::Events::shared(), &toolkit::Events::imageCacheImageAdded, &loop, count);
        QObject::connect(&toolkit::Events::shared(), &toolkit::Events::imageLoadFailed, &loop, [&] {
            ++failed;
            count();
        });
        // A store larger than the image cache is prefetched as far as the cache holds it.
        bool full = false;
        QObject::connect(&ImagingEngineService::shared(), &ImagingEngineService::prefetchStoppedAtFullCache, &loop, [&] {
            full = true;
            loop.quit();
        });
        QElapsedTimer timer;
        timer.start();
        ImagingEngineService::shared().cacheImages(ids);
        // With no ids no event would arrive to quit the loop, and the wait would never end.
        if (!ids.isEmpty())
            loop.exec();
        const double seconds = double(timer.nsecsElapsed()) / 1e9;
        // When 1000 frames were asked for and the cache filled after 400, the rate is worked out
        // from 400. The lower bound on the seconds below avoids a division by zero.
        const qsizetype frames = full ? done : ids.size();
        print(QStringLiteral("%1 frames, %2 failed, %3 decode workers, %4 s, %5 frames/s%6")
                  .arg(frames)
                  .arg(failed)
                  .arg(toolkit::DecodeWorkers::workerCount())
                  .arg(seconds, 0, 'f', 3)
                  .arg(frames / std::max(seconds, 1e-9), 0, 'f', 1)
                  .arg(full ? QStringLiteral(" (stopped: the image cache holds %1 of %2 frames)").arg(done).arg(ids.size())
                            : QString()));
        // Stopping at a full cache is not a failure; only frames that did not load give status 1.
        return failed == 0 ? 0 : 1;
    } catch (const std::exception &e) {
        printError(QString::fromUtf8(e.what()));
        return 1;
    }
}

// Initialising this constant makes the command known to the command line.
const bool registered = registerCommand({QStringLiteral("prefetch"), 11,
                            "  prefetch [--workers N]  load every stored frame through the image cache; frames per second\n",
                            prefetchCommand});

} // namespace

} // namespace tavorin::cli
