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
    // `columnStep`: from one row to the next, in voxels; rows that keep a voxel axis's position
    // share lines.
    Sampler(const Volume &volume, const Vec3 &columnStep)
        : m_voxels(reinterpret_cast<const T *>(volume.voxels())), m_columnStep(columnStep) {
        const int size[3] = {volume.columns(), volume.rows(), volume.slices()};
        const qsizetype stride[3] = {1, volume.columns(), volume.sliceSampleCount()};
        for (int a = 0; a < 3; ++a) {
            m_last[a] = std::max(size[a] - 2, 0);
            m_stride[a] = stride[a];
            m_upper[a] = size[a] > 1 ? stride[a] : 0;
        }
        const std::size_t longest = std::size_t(*std::max_element(size, size + 3)) + 1;
        m_row.resize(longest);
        for (CachedLine &l : m_lines)
            l.values.resize(longest);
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
        // Walked by adding the step: its rounding over a row stays far below the span's margin.
        double fi = start[0] + span.first * step[0], fj = start[1] + span.first * step[1], fk = start[2] + span.first * step[2];
        for (int x = span.first; x <= span.last; ++x, fi += step[0], fj += step[1], fk += step[2]) {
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

    // A row along one voxel axis (orthogonal planes). The other two axes are fixed along the row:
    // the row is a linear interpolation along the axis over a line of bilinear blends. A blend is
    // made of two lines, each interpolated across one of the other axes; the rows of one plane
    // mostly share one of those axes' positions and step through the other, so consecutive rows
    // reuse the lines they share (cached by where they lie) and an orthogonal plane reads each
    // voxel it needs about once. Pixel positions along the axis repeat from row to row as well:
    // their voxel and weight are kept in a table.
    template <typename Put>
    void alongOneAxis(int axis, const Vec3 &start, const Vec3 &step, Span span, Put &put) {
        const int b = (axis + 1) % 3, c = (axis + 2) % 3;
        // The axis a line is interpolated across stays fixed for the plane; the other steps.
        const bool bSteps = std::abs(m_columnStep[std::size_t(b)]) > 1e-9 && std::abs(m_columnStep[std::size_t(c)]) <= 1e-9;
        const int across = bSteps ? c : b, steps = bSteps ? b : c;
        const int la = lower(across, start[std::size_t(across)]), ls = lower(steps, start[std::size_t(steps)]);
        const float fa = float(start[std::size_t(across)] - la), fs = float(start[std::size_t(steps)] - ls);

        const double f0 = start[std::size_t(axis)] + span.first * step[std::size_t(axis)];
        const double f1 = start[std::size_t(axis)] + span.last * step[std::size_t(axis)];
        const int from = lower(axis, std::min(f0, f1)), to = lower(axis, std::max(f0, f1)) + 1;
        const qsizetype first = qsizetype(la) * m_stride[across] + qsizetype(ls) * m_stride[steps];
        const float *n0 = line(axis, across, first, fa, from, to);
        const float *blended = n0;
        if (fs != 0) {
            const float *n1 = line(axis, across, first + m_upper[steps], fa, from, to);
            float *blend = m_row.data();
            for (int t = from; t <= to; ++t)
                blend[t] = n0[t] + fs * (n1[t] - n0[t]);
            blended = blend;
        }

        const PixelTable &table = pixelTable(axis, start[std::size_t(axis)], step[std::size_t(axis)], span);
        const int *index = table.index.data() - span.first;
        const float *weight = table.weight.data() - span.first;
        for (int x = span.first; x <= span.last; ++x) {
            const int t = index[x];
            put(x, blended[t] + weight[x] * (blended[t + 1] - blended[t]));
        }
    }

    // Voxels from..to (and to + 1 when the axis is one voxel thick) of the line along `axis`
    // starting at sample offset `first`, interpolated by `fraction` towards the next voxel across
    // `across`. Cached: the two lines made last are handed back as they are.
    const float *line(int axis, int across, qsizetype first, float fraction, int from, int to) {
        for (CachedLine &cached : m_lines)
            if (cached.axis == axis && cached.first == first && cached.across == across && cached.fraction == fraction &&
                cached.from <= from && cached.to >= to)
                return cached.values.data();
        CachedLine &cached = m_lines[m_nextLine];
        m_nextLine = 1 - m_nextLine;
        cached.axis = axis;
        cached.across = across;
        cached.first = first;
        cached.fraction = fraction;
        cached.from = from;
        cached.to = to;
        float *out = cached.values.data();
        const qsizetype sa = m_stride[axis], other = m_upper[across];
        const T *p = m_voxels + first;
        // On an axis one voxel thick the line is that one voxel, twice.
        const int last = m_upper[axis] == 0 ? from : to;
        if (sa == 1 && fraction == 0) {
            for (int t = from; t <= last; ++t)
                out[t] = float(p[t]);
        } else if (sa == 1) {
            for (int t = from; t <= last; ++t)
                out[t] = float(p[t]) + fraction * (float(p[t + other]) - float(p[t]));
        } else {
            for (int t = from; t <= last; ++t) {
                const T *q = p + t * sa;
                out[t] = float(q[0]) + fraction * (float(q[other]) - float(q[0]));
            }
        }
        if (last != to)
            out[to] = out[from];
        return out;
    }

    struct PixelTable {
        int axis = -1;
        double start = 0, step = 0;
        Span span;
        std::vector<int> index;     // the lower voxel of each pixel of the span
        std::vector<float> weight;  // towards the upper one
    };

    const PixelTable &pixelTable(int axis, double start, double step, Span span) {
        PixelTable &p = m_pixels;
        if (p.axis == axis && p.start == start && p.step == step && p.span.first == span.first && p.span.last == span.last)
            return p;
        p.axis = axis;
        p.start = start;
        p.step = step;
        p.span = span;
        const std::size_t n = std::size_t(span.last - span.first + 1);
        p.index.resize(n);
        p.weight.resize(n);
        for (int x = span.first; x <= span.last; ++x) {
            const double f = start + x * step;
            const int t = lower(axis, f);
            p.index[std::size_t(x - span.first)] = t;
            p.weight[std::size_t(x - span.first)] = float(f - t);
        }
        return p;
    }

    struct CachedLine {
        int axis = -1, across = -1;
        qsizetype first = -1;
        float fraction = 0;
        int from = 0, to = -1;
        std::vector<float> values;
    };

    const T *m_voxels;
    int m_last[3];        // the largest lower corner on each axis
    qsizetype m_stride[3]; // samples from one voxel to the next on each axis
    qsizetype m_upper[3];  // to the upper corner: 0 on an axis one voxel thick
    Vec3 m_columnStep{};     // from one row to the next, in voxels
    std::vector<float> m_row; // a blend of two cached lines
    CachedLine m_lines[2];
    int m_nextLine = 0;
    PixelTable m_pixels;
};

// The rows first..last-1 of the output.
template <typename T>
void resliceRows(const Volume &volume, const ResliceRequest &r, float *out, int firstRow, int lastRow) {
    const VolumeGeometry &g = volume.geometry();
    const std::array<int, 3> size{volume.columns(), volume.rows(), volume.slices()};
    const float slope = float(volume.storage().slope), intercept = float(volume.storage().intercept);
    const Vec3 corner = sub(r.centre, add(scale(r.rowDirection, (r.width - 1) / 2.0 * r.pixelSpacingX),
                                          scale(r.columnDirection, (r.height - 1) / 2.0 * r.pixelSpacingY)));
    const Vec3 start = g.worldToIndex(corner);
    const Vec3 stepX = g.worldToIndexDirection(scale(r.rowDirection, r.pixelSpacingX));
    const Vec3 stepY = g.worldToIndexDirection(scale(r.columnDirection, r.pixelSpacingY));
    const auto rowStart = [&](int y) { return add(start, scale(stepY, y)); };
    Sampler<T> sampler(volume, stepY);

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
                      : usableCores();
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
