#include "toolkit/volume/Reslice.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

namespace tavorin::toolkit {

namespace {

// Output pixels x = first..last (inclusive) of one row; empty when last < first.
struct Span {
    int first = 0;
    int last = -1;
};

// Where start + x step lies inside the volume (between its first and last voxel centres on every
// axis), for x in 0..width-1. Solved once a row, so the inner loop needs no bounds checks.
Span insideSpan(const Vec3 &start, const Vec3 &step, const std::array<int, 3> &size, int width) {
    constexpr double eps = 1e-6; // a plane exactly on the last slice stays inside
    double lo = 0, hi = width - 1;
    for (int a = 0; a < 3; ++a) {
        const double top = size[std::size_t(a)] - 1;
        if (std::abs(step[std::size_t(a)]) < 1e-12) {
            if (start[std::size_t(a)] < -eps || start[std::size_t(a)] > top + eps)
                return {};
            continue;
        }
        double t0 = (-eps - start[std::size_t(a)]) / step[std::size_t(a)];
        double t1 = (top + eps - start[std::size_t(a)]) / step[std::size_t(a)];
        if (t0 > t1)
            std::swap(t0, t1);
        lo = std::max(lo, t0);
        hi = std::min(hi, t1);
    }
    if (lo > hi)
        return {};
    return {int(std::ceil(lo)), int(std::floor(hi))};
}

// Trilinear samples of one volume's voxels, as stored (before the map).
template <typename T>
struct Sampler {
    const T *voxels;
    int columns;
    qsizetype sliceStride;
    int lastI, lastJ, lastK;   // the largest lower corner on each axis
    int stepI, stepJ;          // to the upper corner: 0 on an axis one voxel thick
    qsizetype stepK;

    explicit Sampler(const Volume &volume)
        : voxels(reinterpret_cast<const T *>(volume.voxels())), columns(volume.columns()),
          sliceStride(volume.sliceSampleCount()), lastI(std::max(volume.columns() - 2, 0)),
          lastJ(std::max(volume.rows() - 2, 0)), lastK(std::max(volume.slices() - 2, 0)),
          stepI(volume.columns() > 1 ? 1 : 0), stepJ(volume.rows() > 1 ? volume.columns() : 0),
          stepK(volume.slices() > 1 ? sliceStride : 0) {}

    // Calls put(x, sample) for the span's pixels of the row start + x step.
    template <typename Put>
    void row(const Vec3 &start, const Vec3 &step, Span span, Put &&put) const {
        for (int x = span.first; x <= span.last; ++x) {
            // Inside the span every coordinate is >= -eps: truncation is the floor, or 0.
            const double fi = start[0] + x * step[0], fj = start[1] + x * step[1], fk = start[2] + x * step[2];
            const int i = std::min(int(fi), lastI), j = std::min(int(fj), lastJ), k = std::min(int(fk), lastK);
            const float u = float(fi - i), v = float(fj - j), w = float(fk - k);
            const T *p = voxels + k * sliceStride + qsizetype(j) * columns + i;
            const T *q = p + stepK;
            const float a0 = float(p[0]) + u * (float(p[stepI]) - float(p[0]));
            const float a1 = float(p[stepJ]) + u * (float(p[stepJ + stepI]) - float(p[stepJ]));
            const float b0 = float(q[0]) + u * (float(q[stepI]) - float(q[0]));
            const float b1 = float(q[stepJ]) + u * (float(q[stepJ + stepI]) - float(q[stepJ]));
            const float a = a0 + v * (a1 - a0), b = b0 + v * (b1 - b0);
            put(x, a + w * (b - a));
        }
    }
};

// The rows first..last-1 of the output.
template <typename T>
void resliceRows(const Volume &volume, const ResliceRequest &r, float *out, int firstRow, int lastRow) {
    const VolumeGeometry &g = volume.geometry();
    const Sampler<T> sampler(volume);
    const std::array<int, 3> size{volume.columns(), volume.rows(), volume.slices()};
    const float slope = float(volume.storage().slope), intercept = float(volume.storage().intercept);
    const Vec3 corner = sub(r.centre, add(scale(r.rowDirection, (r.width - 1) / 2.0 * r.pixelSpacingX),
                                          scale(r.columnDirection, (r.height - 1) / 2.0 * r.pixelSpacingY)));
    const Vec3 start = g.worldToIndex(corner);
    const Vec3 stepX = g.worldToIndexDirection(scale(r.rowDirection, r.pixelSpacingX));
    const Vec3 stepY = g.worldToIndexDirection(scale(r.columnDirection, r.pixelSpacingY));
    const auto rowStart = [&](int y) { return add(start, scale(stepY, y)); };

    const bool slab = r.slabMode != SlabMode::Composite && r.slabThickness > 0;
    if (!slab) {
        for (int y = firstRow; y < lastRow; ++y) {
            float *o = out + qsizetype(y) * r.width;
            const Vec3 s = rowStart(y);
            const Span span = insideSpan(s, stepX, size, r.width);
            std::fill(o, o + r.width, r.background);
            sampler.row(s, stepX, span, [&](int x, float value) { o[x] = value * slope + intercept; });
        }
        return;
    }

    // Slab samples: spaced at most the smallest voxel spacing, from one face to the other.
    const double finest = std::min({length(g.iAxis()), length(g.jAxis()), length(g.kAxis())});
    const int samples = int(std::ceil(r.slabThickness / finest - 1e-9)) + 1;
    const Vec3 normal = cross(r.rowDirection, r.columnDirection);
    const Vec3 stepN = g.worldToIndexDirection(scale(normal, r.slabThickness / (samples - 1)));
    std::vector<float> acc(std::size_t(r.width));
    std::vector<int> count(std::size_t(r.width));
    const float initial = r.slabMode == SlabMode::Maximum ? -std::numeric_limits<float>::infinity()
                          : r.slabMode == SlabMode::Minimum ? std::numeric_limits<float>::infinity()
                                                            : 0.0f;
    for (int y = firstRow; y < lastRow; ++y) {
        std::fill(acc.begin(), acc.end(), initial);
        std::fill(count.begin(), count.end(), 0);
        for (int n = 0; n < samples; ++n) {
            const Vec3 s = add(rowStart(y), scale(stepN, n - (samples - 1) / 2.0));
            const Span span = insideSpan(s, stepX, size, r.width);
            const auto put = [&](auto combine) {
                sampler.row(s, stepX, span, [&](int x, float value) {
                    combine(acc[std::size_t(x)], value * slope + intercept);
                    ++count[std::size_t(x)];
                });
            };
            switch (r.slabMode) {
            case SlabMode::Maximum: put([](float &a, float v) { a = std::max(a, v); }); break;
            case SlabMode::Minimum: put([](float &a, float v) { a = std::min(a, v); }); break;
            default: put([](float &a, float v) { a += v; }); break;
            }
        }
        float *o = out + qsizetype(y) * r.width;
        for (int x = 0; x < r.width; ++x) {
            const int c = count[std::size_t(x)];
            o[x] = c == 0 ? r.background : r.slabMode == SlabMode::Average ? acc[std::size_t(x)] / float(c)
                                                                          : acc[std::size_t(x)];
        }
    }
}

} // namespace

void reslice(const Volume &volume, const ResliceRequest &request, float *out) {
    if (request.width <= 0 || request.height <= 0)
        return;
    int threads = request.threads;
    if (threads <= 0)
        threads = qint64(request.width) * request.height < 128 * 128
                      ? 1
                      : int(std::max(1u, std::thread::hardware_concurrency()));
    threads = std::min(threads, request.height);
    visitVolumeType(volume.type(), [&](auto t) {
        using T = decltype(t);
        if (threads == 1) {
            resliceRows<T>(volume, request, out, 0, request.height);
            return;
        }
        std::vector<std::thread> workers;
        for (int n = 0; n < threads; ++n) {
            const int first = int(qint64(request.height) * n / threads);
            const int last = int(qint64(request.height) * (n + 1) / threads);
            workers.emplace_back([&, first, last] { resliceRows<T>(volume, request, out, first, last); });
        }
        for (std::thread &w : workers)
            w.join();
    });
}

} // namespace tavorin::toolkit
