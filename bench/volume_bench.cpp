// Resampling 512 x 512 planes from a 512 x 512 x 600 Int16 volume (0.7 x 0.7 x 1 mm): axial,
// coronal, sagittal and oblique, on one thread and on all cores, then the volume viewport's whole
// render of a 512 x 512 canvas while scrolling (plane, colours, canvas), against the plainest plane
// there is, one stored slice converted to floats through the volume's map.
// usage: volume-bench [ROUNDS]
#include "BenchVolume.h"
#include "BestTime.h"
#include "toolkit/rendering/VolumeViewport.h"
#include "toolkit/volume/Reslice.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

using namespace tavorin::toolkit;

int main(int argc, char *argv[]) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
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
