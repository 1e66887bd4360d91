// Resampling 512 x 512 planes from a 512 x 512 x 600 Int16 volume (0.7 x 0.7 x 1 mm): axial,
// coronal, sagittal and oblique, on one thread and on all cores, against the plainest plane there
// is, one stored slice converted to floats through the volume's map.
// usage: volume-bench [ROUNDS]
#include "BestTime.h"
#include "toolkit/volume/Reslice.h"

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>
#include <vector>

using namespace tavorin::toolkit;

int main(int argc, char *argv[]) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    const int n = 512, slices = 600;
    Volume volume(VolumeGeometry(n, n, slices, {0, 0, 0}, {0.7, 0, 0}, {0, 0.7, 0}, {0, 0, 1}),
                  {SampleType::Int16, 1, -1024});
    auto *voxels = reinterpret_cast<qint16 *>(volume.voxels());
    for (int k = 0; k < slices; ++k)
        for (int j = 0; j < n; ++j)
            for (int i = 0; i < n; ++i)
                voxels[(qsizetype(k) * n + j) * n + i] = qint16((i * 3 + j * 5 + k * 7) % 2000);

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
    const Vec3 obliqueRow = scale(Vec3{1, 1, 0.6}, 1 / length(Vec3{1, 1, 0.6}));
    const Vec3 tilt = cross(Vec3{0.2, -0.3, 1}, obliqueRow);
    const std::pair<const char *, PlaneDirections> planes[] = {
        {"axial", kAxialPlane},
        {"coronal", kCoronalPlane},
        {"sagittal", kSagittalPlane},
        {"oblique", {obliqueRow, scale(tilt, 1 / length(tilt))}},
    };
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
    return sink == -1;
}
