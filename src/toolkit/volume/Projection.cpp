#include "toolkit/volume/Projection.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

namespace tavorin::toolkit {

namespace {

// Slices [first, last) of the volume into `bins` (stored values; the start value where none fell):
// the largest stored value, or with `Smallest` the smallest (a negative slope turns them round).
template <typename T, bool Smallest>
void projectSlices(const Volume &volume, const ProjectionRequest &r, int first, int last, std::vector<T> &bins) {
    const VolumeGeometry &g = volume.geometry();
    const auto *voxels = reinterpret_cast<const T *>(volume.voxels());
    const int columns = volume.columns(), rows = volume.rows();
    // Bin coordinates of voxel (i, j, k) = base + i di + j dj + k dk, per plane axis.
    const Vec3 start = sub(g.origin(), r.corner);
    const double ix = 1 / r.spacingX, iy = 1 / r.spacingY;
    const double bx = dot(start, r.right) * ix, by = dot(start, r.down) * iy;
    const double dix = dot(g.iAxis(), r.right) * ix, diy = dot(g.iAxis(), r.down) * iy;
    const double djx = dot(g.jAxis(), r.right) * ix, djy = dot(g.jAxis(), r.down) * iy;
    const double dkx = dot(g.kAxis(), r.right) * ix, dky = dot(g.kAxis(), r.down) * iy;
    const int width = r.width, height = r.height;
    for (int k = first; k < last; ++k) {
        const T *slice = voxels + qsizetype(k) * columns * rows;
        for (int j = 0; j < rows; ++j) {
            const T *line = slice + qsizetype(j) * columns;
            // Float steps from the row's start: exact enough over a row of a few thousand voxels.
            float x = float(bx + j * djx + k * dkx), y = float(by + j * djy + k * dky);
            const float sx = float(dix), sy = float(diy);
            for (int i = 0; i < columns; ++i, x += sx, y += sy) {
                const int bxI = int(std::floor(x)), byI = int(std::floor(y));
                if (unsigned(bxI) >= unsigned(width) || unsigned(byI) >= unsigned(height))
                    continue;
                T &bin = bins[std::size_t(byI) * std::size_t(width) + std::size_t(bxI)];
                bin = Smallest ? std::min(bin, line[i]) : std::max(bin, line[i]);
            }
        }
    }
}

template <typename T, bool Smallest>
void project(const Volume &volume, const ProjectionRequest &r, std::size_t count, double slope, double intercept,
             float *out) {
    const T none = Smallest ? std::numeric_limits<T>::max() : std::numeric_limits<T>::lowest();
    const int slices = volume.slices();
    int threads = r.threads > 0 ? r.threads : int(std::max(1u, std::thread::hardware_concurrency()));
    threads = std::clamp(threads, 1, std::max(1, slices));
    // Each thread keeps its own bins, merged at the end: nothing shared while the voxels stream.
    std::vector<std::vector<T>> parts(std::size_t(threads), std::vector<T>(count, none));
    std::vector<std::thread> workers;
    for (int t = 1; t < threads; ++t)
        workers.emplace_back([&, t] {
            projectSlices<T, Smallest>(volume, r, slices * t / threads, slices * (t + 1) / threads, parts[std::size_t(t)]);
        });
    projectSlices<T, Smallest>(volume, r, 0, slices / threads, parts[0]);
    for (std::thread &w : workers)
        w.join();
    std::vector<T> &bins = parts[0];
    for (std::size_t t = 1; t < parts.size(); ++t)
        for (std::size_t n = 0; n < count; ++n)
            bins[n] = Smallest ? std::min(bins[n], parts[t][n]) : std::max(bins[n], parts[t][n]);
    // A bin still at the start value reads as empty: no float voxel is -max, and an integer voxel
    // at the extreme stored value would show as background, which is what it looks like anyway.
    for (std::size_t n = 0; n < count; ++n)
        out[n] = bins[n] == none ? std::numeric_limits<float>::quiet_NaN() : float(double(bins[n]) * slope + intercept);
}

} // namespace

void maximumProjection(const Volume &volume, const ProjectionRequest &r, float *out) {
    const std::size_t count = std::size_t(std::max(r.width, 0)) * std::size_t(std::max(r.height, 0));
    if (count == 0)
        return;
    const double slope = volume.storage().slope, intercept = volume.storage().intercept;
    visitVolumeType(volume.type(), [&](auto sample) {
        using T = decltype(sample);
        if (slope >= 0)
            project<T, false>(volume, r, count, slope, intercept, out);
        else
            project<T, true>(volume, r, count, slope, intercept, out);
    });
}

ProjectionRequest projectionCovering(const Volume &volume, const Vec3 &right, const Vec3 &down) {
    const VolumeGeometry &g = volume.geometry();
    double minX = std::numeric_limits<double>::infinity(), maxX = -minX, minY = minX, maxY = -minX;
    for (int corner = 0; corner < 8; ++corner) {
        const Vec3 p = g.indexToWorld({corner & 1 ? g.columns() - 0.5 : -0.5, corner & 2 ? g.rows() - 0.5 : -0.5,
                                       corner & 4 ? g.slices() - 0.5 : -0.5});
        minX = std::min(minX, dot(p, right));
        maxX = std::max(maxX, dot(p, right));
        minY = std::min(minY, dot(p, down));
        maxY = std::max(maxY, dot(p, down));
    }
    ProjectionRequest r;
    r.right = right;
    r.down = down;
    const auto widest = [&](const Vec3 &u) {
        return std::max({std::abs(dot(g.iAxis(), u)), std::abs(dot(g.jAxis(), u)), std::abs(dot(g.kAxis(), u)), 1e-3});
    };
    r.spacingX = widest(right);
    r.spacingY = widest(down);
    r.width = std::max(1, int(std::ceil((maxX - minX) / r.spacingX)));
    r.height = std::max(1, int(std::ceil((maxY - minY) / r.spacingY)));
    // Any point whose plane coordinates are (minX, minY): the normal part does not matter.
    r.corner = add(scale(right, minX), scale(down, minY));
    return r;
}

} // namespace tavorin::toolkit
