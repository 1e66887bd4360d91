#include "toolkit/volume/Reslice.h"

#include "toolkit/volume/RowWorkers.h"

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

// Trilinear samples of one volume's voxels, as stored (before the map). One per thread.
template <typename T>
class Sampler {
public:
    explicit Sampler(const Volume &volume) : m_voxels(reinterpret_cast<const T *>(volume.voxels())) {
        const int size[3] = {volume.columns(), volume.rows(), volume.slices()};
        const qsizetype stride[3] = {1, volume.columns(), volume.sliceSampleCount()};
        for (int a = 0; a < 3; ++a) {
            m_last[a] = std::max(size[a] - 2, 0);
            m_stride[a] = stride[a];
            m_upper[a] = size[a] > 1 ? stride[a] : 0;
        }
        m_line.resize(std::size_t(*std::max_element(size, size + 3)) + 1);
    }

    // Calls put(x, sample) for the span's pixels of the row start + x step.
    template <typename Put>
    void row(const Vec3 &start, const Vec3 &step, Span span, Put &&put) {
        if (span.last < span.first)
            return;
        const bool varies[3] = {std::abs(step[0]) > 1e-9, std::abs(step[1]) > 1e-9, std::abs(step[2]) > 1e-9};
        if (varies[0] + varies[1] + varies[2] == 1)
            alongOneAxis(varies[0] ? 0 : varies[1] ? 1 : 2, start, step, span, put);
        else
            anyDirection(start, step, span, put);
    }

private:
    // Inside the span every coordinate is >= -eps: truncation is the floor, or 0.
    int lower(int axis, double f) const { return std::min(int(f), m_last[axis]); }

    template <typename Put>
    void anyDirection(const Vec3 &start, const Vec3 &step, Span span, Put &put) const {
        const qsizetype si = m_upper[0], sj = m_upper[1], sk = m_upper[2];
        for (int x = span.first; x <= span.last; ++x) {
            const double fi = start[0] + x * step[0], fj = start[1] + x * step[1], fk = start[2] + x * step[2];
            const int i = lower(0, fi), j = lower(1, fj), k = lower(2, fk);
            const float u = float(fi - i), v = float(fj - j), w = float(fk - k);
            const T *p = m_voxels + k * m_stride[2] + j * m_stride[1] + i;
            const T *q = p + sk;
            const float a0 = float(p[0]) + u * (float(p[si]) - float(p[0]));
            const float a1 = float(p[sj]) + u * (float(p[sj + si]) - float(p[sj]));
            const float b0 = float(q[0]) + u * (float(q[si]) - float(q[0]));
            const float b1 = float(q[sj]) + u * (float(q[sj + si]) - float(q[sj]));
            const float a = a0 + v * (a1 - a0), b = b0 + v * (b1 - b0);
            put(x, a + w * (b - a));
        }
    }

    // A row along one voxel axis (orthogonal planes): the other two axes are fixed for the whole
    // row, so their bilinear blend is made once per voxel of the line (contiguous along i, where
    // it vectorises), leaving a linear interpolation per pixel.
    template <typename Put>
    void alongOneAxis(int axis, const Vec3 &start, const Vec3 &step, Span span, Put &put) {
        const int b = (axis + 1) % 3, c = (axis + 2) % 3;
        const int lb = lower(b, start[std::size_t(b)]), lc = lower(c, start[std::size_t(c)]);
        const float fb = float(start[std::size_t(b)] - lb), fc = float(start[std::size_t(c)] - lc);
        const float w00 = (1 - fb) * (1 - fc), w10 = fb * (1 - fc), w01 = (1 - fb) * fc, w11 = fb * fc;
        const double f0 = start[std::size_t(axis)] + span.first * step[std::size_t(axis)];
        const double f1 = start[std::size_t(axis)] + span.last * step[std::size_t(axis)];
        const int from = lower(axis, std::min(f0, f1)), to = lower(axis, std::max(f0, f1)) + 1;
        const qsizetype sa = m_stride[axis], ub = m_upper[b], uc = m_upper[c];
        const T *p = m_voxels + lb * m_stride[b] + lc * m_stride[c];
        float *line = m_line.data();
        if (sa == 1 && (fb == 0 || fc == 0)) {
            // A plane on a voxel layer, as the scrolled orthogonal views mostly are: one blend less.
            const qsizetype other = fb == 0 ? uc : ub;
            const float w = fb == 0 ? fc : fb;
            for (int t = from; t <= to; ++t)
                line[t] = float(p[t]) + w * (float(p[t + other]) - float(p[t]));
        } else if (sa == 1) {
            for (int t = from; t <= to; ++t)
                line[t] = w00 * float(p[t]) + w10 * float(p[t + ub]) + w01 * float(p[t + uc]) + w11 * float(p[t + ub + uc]);
        } else {
            for (int t = from; t <= to; ++t) {
                const T *q = p + t * sa;
                line[t] = w00 * float(q[0]) + w10 * float(q[ub]) + w01 * float(q[uc]) + w11 * float(q[ub + uc]);
            }
        }
        // On an axis one voxel thick the line is that one voxel.
        if (m_upper[axis] == 0)
            line[to] = line[from];
        for (int x = span.first; x <= span.last; ++x) {
            const double f = start[std::size_t(axis)] + x * step[std::size_t(axis)];
            const int t = lower(axis, f);
            const float u = float(f - t);
            put(x, line[t] + u * (line[t + 1] - line[t]));
        }
    }

    const T *m_voxels;
    int m_last[3];        // the largest lower corner on each axis
    qsizetype m_stride[3]; // samples from one voxel to the next on each axis
    qsizetype m_upper[3];  // to the upper corner: 0 on an axis one voxel thick
    std::vector<float> m_line;
};

// The rows first..last-1 of the output.
template <typename T>
void resliceRows(const Volume &volume, const ResliceRequest &r, float *out, int firstRow, int lastRow) {
    const VolumeGeometry &g = volume.geometry();
    Sampler<T> sampler(volume);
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
        // Chunks of a few rows: a thread slowed by other work leaves its share to the others.
        const int chunk = std::max(4, request.height / (threads * 4));
        RowWorkers::shared().run(request.height, chunk, threads,
                                 [&](int first, int last) { resliceRows<T>(volume, request, out, first, last); });
    });
}

} // namespace tavorin::toolkit
