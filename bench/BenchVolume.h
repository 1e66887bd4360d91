#pragma once

#include "toolkit/volume/Reslice.h"

#include <array>
#include <memory>
#include <utility>

// The volume the resampling benchmarks share: 512 x 512 x 600 Int16 voxels of 0.7 x 0.7 x 1 mm
// (rescale -1024), filled with a pattern that varies along every axis.
inline std::shared_ptr<tavorin::toolkit::Volume> benchVolume(int n = 512, int slices = 600, double spacing = 0.7) {
    using namespace tavorin::toolkit;
    auto volume = std::make_shared<Volume>(
        VolumeGeometry(n, n, slices, {0, 0, 0}, {spacing, 0, 0}, {0, spacing, 0}, {0, 0, 1}),
        VolumeStorage{SampleType::Int16, 1, -1024});
    auto *voxels = reinterpret_cast<qint16 *>(volume->voxels());
    for (int k = 0; k < slices; ++k)
        for (int j = 0; j < n; ++j)
            for (int i = 0; i < n; ++i)
                voxels[(qsizetype(k) * n + j) * n + i] = qint16((i * 3 + j * 5 + k * 7) % 2000);
    return volume;
}

// The four planes both benchmarks time: the standard three and one oblique.
struct NamedPlane {
    const char *name;
    tavorin::toolkit::PlaneDirections plane;
};
inline std::array<NamedPlane, 4> benchPlanes() {
    using namespace tavorin::toolkit;
    const Vec3 obliqueRow = scale(Vec3{1, 1, 0.6}, 1 / length(Vec3{1, 1, 0.6}));
    const Vec3 tilt = cross(Vec3{0.2, -0.3, 1}, obliqueRow);
    return {{{"axial", kAxialPlane},
             {"coronal", kCoronalPlane},
             {"sagittal", kSagittalPlane},
             {"oblique", {obliqueRow, scale(tilt, 1 / length(tilt))}}}};
}
