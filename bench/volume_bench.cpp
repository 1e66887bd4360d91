// Three measurements of volumes, one per mode:
//
// planes (the default): resampling 512 x 512 planes from a 512 x 512 x 600 Int16 volume
// (0.7 x 0.7 x 1 mm): axial, coronal, sagittal and oblique, on one thread and on all cores, then
// the volume viewport's whole render of a 512 x 512 canvas while scrolling (plane, colours,
// canvas), against the plainest plane there is, one stored slice converted to floats through the
// volume's map.
//
// memory: a 512 x 512 CT series of SLICES (2,000) files on disk opened as a streaming volume the
// way the viewer opens one for MPR (volume cache, request pool, wadouri loader, decode workers,
// image cache), filled, and its three planes rendered: the peak resident memory this adds, over
// the volume's voxel bytes. Goal: at most 1.3.
//
// mpr-fit: the same for the largest series the viewer is to open in MPR, a 512 x 512 CT of
// SLICES (3,500) slices, which must fit the volume cache's default budget. Goal: at most 1.1.
//
// first-mpr: time to the first MPR image (coronal, which needs every slice) of a stored 512 x 512
// series of SLICES (600) files that nothing has read yet, against loading and decoding the same
// files through the same request pool and workers alone, in the same run. Goal: close to 1.0.
//
// usage: volume-bench [planes] [ROUNDS] | memory [SLICES] | mpr-fit [SLICES] | first-mpr [SLICES] [ROUNDS]
#include "BenchVolume.h"
#include "BestTime.h"
#include "CtSeries.h"
#include "app/Async.h"
#include "toolkit/loading/DecodeWorkers.h"
#include "toolkit/loading/ImageCache.h"
#include "toolkit/loading/ImageLoaders.h"
#include "toolkit/loading/RequestPool.h"
#include "toolkit/loading/WadoUriLoader.h"
#include "toolkit/rendering/VolumeViewport.h"
#include "toolkit/volume/Reslice.h"
#include "toolkit/volume/VolumeCache.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>

#include <malloc.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace tavorin::toolkit;

namespace {

int planeTimes(int rounds) {
    const int n = 512, slices = 600;
    const auto shared = benchVolume(n, slices);
    Volume &volume = *shared;

    std::vector<float> out(std::size_t(n) * n);
    volatile float sink = 0;
    const double referenceMs = bestMs(rounds, 20, [&] {
        const qint16 *s = reinterpret_cast<const qint16 *>(volume.sliceData(slices / 2));
        for (qsizetype p = 0; p < qsizetype(n) * n; ++p)
            out[std::size_t(p)] = float(s[p]) * 1.0f - 1024.0f;
        sink = sink + out[1000];
    });
    std::printf("reference: one stored slice to floats %.3f ms\n", referenceMs);

    const Vec3 centre = volume.geometry().indexToWorld({(n - 1) / 2.0, (n - 1) / 2.0, (slices - 1) / 2.0});
    const auto planes = benchPlanes();
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    for (const auto &[name, plane] : planes) {
        ResliceRequest r;
        r.centre = centre;
        r.rowDirection = plane.row;
        r.columnDirection = plane.column;
        r.pixelSpacingX = r.pixelSpacingY = 0.7;
        r.width = r.height = n;
        double ms[2];
        for (int t = 0; t < 2; ++t) {
            r.threads = t == 0 ? 1 : 0;
            ms[t] = bestMs(rounds, 10, [&] {
                reslice(volume, r, out.data());
                sink = sink + out[1000];
            });
        }
        std::printf("%-9s 512x512 plane: %.3f ms on 1 thread (ratio %.1f), %.3f ms on %u cores (ratio %.1f)\n",
                    name, ms[0], ms[0] / referenceMs, ms[1], cores, ms[1] / referenceMs);
    }

    VolumeViewport viewport("bench", nullptr);
    viewport.resize({n, n}, false);
    viewport.setVolumes({{"ct", shared, SlabMode::Composite, 0, VoiRange{40, 400}}});
    for (const auto &[name, plane] : planes) {
        const VolumeCamera facing = cameraFacing(plane);
        viewport.setOrientation(facing.viewPlaneNormal, facing.viewUp);
        viewport.resetCamera();
        int step = 1;
        const double ms = bestMs(rounds, 10, [&] {
            viewport.scroll(step = -step); // a new slice each time, as while scrolling
            sink = sink + float(viewport.render().pixel(n / 2, n / 2) & 1);
        });
        std::printf("%-9s 512x512 viewport render: %.3f ms (ratio %.1f)\n", name, ms, ms / referenceMs);
    }
    return sink == -1;
}

// A value in kB from /proc/self/status ("VmRSS", "VmHWM").
qint64 statusKb(const char *key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::size_t length = std::strlen(key);
    while (std::getline(status, line))
        if (line.compare(0, length, key) == 0 && line.size() > length && line[length] == ':')
            return std::atoll(line.c_str() + length + 1);
    return -1;
}

// The loading path the viewer sets up at start (ImagingEngineService::init), with the files on
// disk served as the store serves its own.
void setUpLoading() {
    using namespace tavorin::toolkit;
    const int processors = QThread::idealThreadCount();
    DecodeWorkers::setWorkerCount(decodeWorkerCount(processors > 0 ? std::optional<int>(processors) : std::nullopt));
    ImageCache::shared().setMaximumSizeBytes(2LL << 30);
    WadoUriLoader::install();
    serveFilesFromDisk();
}

// Renders the volume's plane in a 512 x 512 viewport; a pixel of it, so that nothing is skipped.
int renderPlane(const std::shared_ptr<const Volume> &volume, const PlaneDirections &plane) {
    VolumeViewport viewport("bench", nullptr);
    viewport.resize({512, 512}, false);
    viewport.setVolumes({{"ct", volume, SlabMode::Composite, 0, VoiRange{40, 400}}});
    const VolumeCamera facing = cameraFacing(plane);
    viewport.setOrientation(facing.viewPlaneNormal, facing.viewUp);
    viewport.resetCamera();
    return int(viewport.render().pixel(256, 256) & 0xff);
}

int memory(int slices, double goal) {
    setUpLoading();
    QTemporaryDir dir;
    std::printf("writing %d slices of 512 x 512 to %s\n", slices, qPrintable(dir.path()));
    const QStringList paths = writeCtSeries(dir.path(), slices);
    if (paths.size() != slices)
        return 1;
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5"; // the peak starts again from here
    const qint64 before = statusKb("VmRSS");

    QElapsedTimer clock;
    clock.start();
    const std::shared_ptr<StreamingImageVolume> volume = tavorin::blockOn(
        VolumeCache::shared().createAndCacheVolume(QStringLiteral("streamingImageVolume:memory"), benchImageIds(paths, "m")));
    const qint64 made = statusKb("VmHWM"); // the peak of reading the metadata, before any voxel
    volume->load();
    if (!tavorin::blockOn(volume->whenLoaded())) {
        std::fprintf(stderr, "the volume did not load: %s\n", qPrintable(volume->failure()));
        return 1;
    }
    int sink = 0;
    for (const PlaneDirections &plane : {kAxialPlane, kCoronalPlane, kSagittalPlane})
        sink += renderPlane(volume->volume(), plane);
    const double seconds = clock.nsecsElapsed() / 1e9;
    const qint64 peak = statusKb("VmHWM"), after = statusKb("VmRSS");
    const double voxelBytes = double(volume->sizeInBytes());
    const double added = (peak - before) * 1024.0;
    std::printf("%d-slice 512x512 CT in MPR: voxels %.0f MB, resident before %.0f MB, peak %.0f MB, after %.0f MB "
                "(%.1f s)\n",
                slices, voxelBytes / 1e6, before * 1024 / 1e6, peak * 1024 / 1e6, after * 1024 / 1e6, seconds);
    std::printf("peak while reading the metadata %.0f MB\n", made * 1024 / 1e6);
    std::printf("volume cache budget %.0f MB: %s\n", double(VolumeCache::kDefaultMaximumSize) / 1e6,
                voxelBytes <= double(VolumeCache::kDefaultMaximumSize) ? "fits" : "does not fit");
    std::printf("peak added / voxel bytes: %.3f (goal: <= %.2f)\n", added / voxelBytes, goal);
    return sink == -1;
}

// Opens the images in MPR as the viewer does: the volume made (from the images' metadata), a
// coronal viewport given it at once and told of each slice that fills, the load started; then
// the picture rendered as soon as every slice is in. Milliseconds from the start to the volume
// made, to it filled, and to the picture.
std::array<double, 3> firstImage(const QStringList &ids, int &sink) {
    QElapsedTimer clock;
    clock.start();
    std::array<double, 3> ms{};
    const std::shared_ptr<StreamingImageVolume> volume =
        tavorin::blockOn(VolumeCache::shared().createAndCacheVolume(QStringLiteral("streamingImageVolume:first"), ids));
    ms[0] = clock.nsecsElapsed() / 1e6;
    VolumeViewport viewport("bench", nullptr);
    viewport.resize({512, 512}, false);
    viewport.setVolumes({{"ct", volume->volume(), SlabMode::Composite, 0, VoiRange{40, 400}}});
    const VolumeCamera facing = cameraFacing(kCoronalPlane);
    viewport.setOrientation(facing.viewPlaneNormal, facing.viewUp);
    viewport.resetCamera();
    QObject::connect(volume.get(), &StreamingImageVolume::sliceLoaded, &viewport, &VolumeViewport::notifySlicesLoaded);
    volume->load();
    if (!tavorin::blockOn(volume->whenLoaded())) {
        std::fprintf(stderr, "the volume did not load: %s\n", qPrintable(volume->failure()));
        std::exit(1);
    }
    ms[1] = clock.nsecsElapsed() / 1e6;
    sink += int(viewport.render().pixel(256, 256) & 0xff);
    ms[2] = clock.nsecsElapsed() / 1e6;
    return ms;
}

// Reads every image's metadata (the files fetched and parsed, nothing decoded), as a volume's
// creation does.
QCoro::Task<> readMetadata(QStringList ids) {
    std::vector<QCoro::Task<>> reads;
    reads.reserve(std::size_t(ids.size()));
    for (const QString &id : ids)
        reads.push_back(ImageLoaders::loadMetadata(id));
    for (QCoro::Task<> &read : reads)
        co_await read;
}

// Loads and decodes every image through the request pool, as a volume's load does, and waits.
QCoro::Task<> decodeAll(QStringList ids) {
    std::vector<QCoro::Task<ImagePtr>> loads;
    loads.reserve(std::size_t(ids.size()));
    for (const QString &id : ids)
        loads.push_back(RequestPool::shared().loadAndCache(id, RequestType::Prefetch, 0, LoadOptions{0, RequestType::Prefetch}));
    for (QCoro::Task<ImagePtr> &load : loads)
        co_await load;
}

int firstMpr(int slices, int rounds) {
    setUpLoading();
    QTemporaryDir dir;
    const QStringList paths = writeCtSeries(dir.path(), slices);
    if (paths.size() != slices)
        return 1;
    double bestAlone = 1e18, bestCold = 1e18, bestKnown = 1e18;
    std::array<double, 3> parts{}; // of the best: creation, filling, rendering
    int sink = 0;
    for (int r = 0; r < rounds; ++r) {
        // Each run reads the files under new addresses: nothing of them is known or cached.
        QElapsedTimer clock;
        clock.start();
        tavorin::blockOn(decodeAll(benchImageIds(paths, QStringLiteral("alone%1").arg(r))));
        bestAlone = std::min(bestAlone, clock.nsecsElapsed() / 1e6);
        ImageCache::shared().purge();

        const std::array<double, 3> cold = firstImage(benchImageIds(paths, QStringLiteral("mpr%1").arg(r)), sink);
        if (cold[2] < bestCold) {
            bestCold = cold[2];
            parts = {cold[0], cold[1] - cold[0], cold[2] - cold[1]};
        }
        VolumeCache::shared().purge();
        ImageCache::shared().purge();

        // The same with the images' metadata read before (untimed), as for a series shown before.
        const QStringList known = benchImageIds(paths, QStringLiteral("known%1").arg(r));
        tavorin::blockOn(readMetadata(known));
        bestKnown = std::min(bestKnown, firstImage(known, sink)[2]);
        VolumeCache::shared().purge();
        ImageCache::shared().purge();
    }
    std::printf("first MPR image of a %d-slice 512x512 series whose pixels nothing has read, best of %d:\n", slices, rounds);
    std::printf("  loading and decoding the %d files alone: %.1f ms\n", slices, bestAlone);
    std::printf("  first coronal image, metadata read before: %.1f ms (%.2f x decoding alone)\n", bestKnown,
                bestKnown / bestAlone);
    std::printf("  first coronal image, nothing read before: %.1f ms (%.2f x decoding alone): volume made (reading the "
                "metadata) %.1f ms, then filled %.1f ms, then rendered %.1f ms\n",
                bestCold, bestCold / bestAlone, parts[0], parts[1], parts[2]);
    return sink == -1;
}

} // namespace

int main(int argc, char *argv[]) {
    QCoreApplication application(argc, argv);
    DecodeWorkersDrain workers;
    const std::string mode = argc > 1 ? argv[1] : "planes";
    const auto number = [&](int index, int otherwise) { return argc > index ? std::atoi(argv[index]) : otherwise; };
    if (mode == "planes")
        return planeTimes(number(2, 5));
    if (argc > 1 && std::atoi(argv[1]) > 0) // the rounds alone, as before the modes
        return planeTimes(std::atoi(argv[1]));
    if (mode == "memory")
        return memory(number(2, 2000), 1.3);
    if (mode == "mpr-fit")
        return memory(number(2, 3500), 1.1);
    if (mode == "first-mpr")
        return firstMpr(number(2, 600), number(3, 3));
    std::fprintf(stderr, "usage: volume-bench [planes] [ROUNDS] | memory [SLICES] | mpr-fit [SLICES] | first-mpr [SLICES] [ROUNDS]\n");
    return 2;
}
