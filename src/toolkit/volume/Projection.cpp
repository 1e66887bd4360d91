#include "toolkit/volume/Projection.h"

#include "toolkit/volume/RowWorkers.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace tavorin::toolkit {

namespace {

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx"))) void zeroUpper() { _mm256_zeroupper(); }
#endif

template <bool Smallest, typename T>
inline T better(T a, T b) {
    return Smallest ? std::min(a, b) : std::max(a, b);
}

// The best of a row: lanes of eight so that the compiler keeps them in vector registers.
template <typename T, bool Smallest>
T bestOf(const T *line, int count, T start) {
    T lanes[8];
    std::fill(lanes, lanes + 8, start);
    int i = 0;
    for (; i + 8 <= count; i += 8)
        for (int l = 0; l < 8; ++l)
            lanes[l] = better<Smallest>(lanes[l], line[i + l]);
    for (; i < count; ++i)
        lanes[0] = better<Smallest>(lanes[0], line[i]);
    for (int l = 1; l < 8; ++l)
        lanes[0] = better<Smallest>(lanes[0], lanes[l]);
    return lanes[0];
}

// Whether a voxel step is one bin over a run of `count` voxels: off by so little that the drift
// along the run stays within rounding (the division that made the step), so that taking the
// step as exactly one bin moves no voxel centre across an edge but one lying on it.
inline bool unitStep(double d, int count) { return std::abs(std::abs(d) - 1) * std::max(count, 1) < 1e-12; }

// The bin under a line's first voxel, kept within a few runs of the grid so that the integer
// arithmetic on it cannot overflow (a line that far off falls outside anyway).
inline long long firstBin(double x, int count, int width) {
    const double reach = double(width) + double(count) + 1;
    return static_cast<long long>(std::floor(std::clamp(x, -reach, reach)));
}

// The voxels u = 0..count-1 of a line whose voxel u falls into bin floor(start) + u (or - u
// when not `increasing`), into `binRow` of `width` bins: the run of u whose bins lie inside.
inline std::pair<int, int> insideRun(long long first, bool increasing, int count, int width) {
    long long lo, hi;
    if (increasing) {
        lo = std::max(0LL, -first);
        hi = std::min<long long>(count, width - first);
    } else {
        lo = std::max(0LL, first - (width - 1));
        hi = std::min<long long>(count, first + 1);
    }
    return {int(lo), int(std::max(lo, hi))};
}

// One slice whose rows step a bin a voxel: each row's voxels go to consecutive bins from the bin
// of its first voxel (`start` + j `rowStep` in bin coordinates).
template <typename T, bool Smallest>
void projectAlongRows(const T *slice, int columns, int rows, double start, bool increasing, double rowStep,
                      T *__restrict binRow, int width) {
    for (int j = 0; j < rows; ++j) {
        const T *__restrict line = slice + qsizetype(j) * columns;
        const long long first = firstBin(start + j * rowStep, columns, width);
        const auto [lo, hi] = insideRun(first, increasing, columns, width);
        if (lo >= hi)
            continue;
        if (increasing) {
            // Bin first + i for voxel i, from the first inside.
            T *__restrict bins = binRow + (first + lo);
            const T *__restrict from = line + lo;
            for (int n = 0; n < hi - lo; ++n)
                bins[n] = better<Smallest>(bins[n], from[n]);
        } else {
            // Bin first - i for voxel i: walked from the lowest bin up, the voxels backwards.
            T *__restrict bins = binRow + (first - (hi - 1));
            const T *__restrict back = line + (hi - 1);
            for (int n = 0; n < hi - lo; ++n)
                bins[n] = better<Smallest>(bins[n], back[-n]);
        }
    }
}

constexpr int kTileColumns = 16;
constexpr int kTileRows = 64;

// One slice whose columns step a bin a voxel: each column's voxels go to consecutive bins from
// the bin of its first voxel (`start` + i `columnStep`). Tiles of the slice are turned over in a
// small buffer first, so that a column is contiguous.
template <typename T, bool Smallest>
void projectAlongColumns(const T *slice, int columns, int rows, double start, bool increasing, double columnStep,
                         T *__restrict binRow, int width, std::vector<T> &tileBuffer) {
    T *__restrict tile = tileBuffer.data();
    for (int band = 0; band < rows; band += kTileRows) {
        const int bandRows = std::min(kTileRows, rows - band);
        for (int block = 0; block < columns; block += kTileColumns) {
            const int blockColumns = std::min(kTileColumns, columns - block);
            // Column c of the tile is row c of the buffer, its rows in order when the bins increase
            // and backwards when they fall, so that the bins are always walked upwards.
            for (int r = 0; r < bandRows; ++r) {
                const T *__restrict line = slice + qsizetype(band + r) * columns + block;
                const int at = increasing ? r : bandRows - 1 - r;
                for (int c = 0; c < blockColumns; ++c)
                    tile[c * kTileRows + at] = line[c];
            }
            for (int c = 0; c < blockColumns; ++c) {
                // The column's first voxel (row 0) goes to bin `first`; this band starts `band` on.
                const long long first = firstBin(start + (block + c) * columnStep, rows, width);
                const long long bandFirst = increasing ? first + band : first - band;
                const auto [lo, hi] = insideRun(bandFirst, increasing, bandRows, width);
                if (lo >= hi)
                    continue;
                const T *__restrict column = tile + c * kTileRows;
                if (increasing) {
                    T *__restrict bins = binRow + (bandFirst + lo);
                    const T *__restrict from = column + lo;
                    for (int n = 0; n < hi - lo; ++n)
                        bins[n] = better<Smallest>(bins[n], from[n]);
                } else {
                    // Voxel r (buffer place bandRows - 1 - r) to bin bandFirst - r.
                    T *__restrict bins = binRow + (bandFirst - (hi - 1));
                    const T *__restrict from = column + (bandRows - hi);
                    for (int n = 0; n < hi - lo; ++n)
                        bins[n] = better<Smallest>(bins[n], from[n]);
                }
            }
        }
    }
}

// Slices [first, last) of the volume into `bins` (stored values; the start value where none fell):
// the largest stored value, or with `Smallest` the smallest (a negative slope turns them round).
// Voxel (i, j, k) lies at bin coordinates (x, y) = row start + i step along its row, in doubles,
// and goes into bin (floor x, floor y).
template <typename T, bool Smallest>
void projectSlices(const Volume &volume, const ProjectionRequest &r, int first, int last, std::vector<T> &bins) {
    const VolumeGeometry &g = volume.geometry();
    const auto *voxels = reinterpret_cast<const T *>(volume.voxels());
    const int columns = volume.columns(), rows = volume.rows();
    const Vec3 start = sub(g.origin(), r.corner);
    const double ix = 1 / r.spacingX, iy = 1 / r.spacingY;
    const double bx = dot(start, r.right) * ix, by = dot(start, r.down) * iy;
    const double dix = dot(g.iAxis(), r.right) * ix, diy = dot(g.iAxis(), r.down) * iy;
    const double djx = dot(g.jAxis(), r.right) * ix, djy = dot(g.jAxis(), r.down) * iy;
    const double dkx = dot(g.kAxis(), r.right) * ix, dky = dot(g.kAxis(), r.down) * iy;
    const int width = r.width, height = r.height;
    T *out = bins.data();
    std::vector<double> rowStarts(static_cast<std::size_t>(rows));
    std::vector<T> tile(std::size_t(kTileColumns) * kTileRows);
    for (int k = first; k < last; ++k) {
        const T *slice = voxels + qsizetype(k) * columns * rows;
        if (diy == 0 && djy == 0 && (unitStep(dix, columns) || unitStep(djx, rows))) {
            // The slice lies in one row of bins and one voxel axis steps exactly a bin (the
            // covering grid's bins are as wide as the longest step): along that axis the bins
            // are consecutive, so the maxima are whole vectors.
            const double y0 = by + k * dky;
            if (!(y0 >= 0 && y0 < height))
                continue;
            T *binRow = out + std::size_t(y0) * std::size_t(width);
            if (unitStep(dix, columns))
                projectAlongRows<T, Smallest>(slice, columns, rows, bx + k * dkx, dix > 0, djx, binRow, width);
            else
                projectAlongColumns<T, Smallest>(slice, columns, rows, bx + k * dkx, djx > 0, dix, binRow, width, tile);
            continue;
        }
        if (diy == 0 && djy == 0 && dix != 0 && std::abs(djx) > std::abs(dix)) {
            // The slice lies in one row of bins and a row of voxels steps slower across it than
            // a column does: along a row several voxels share a bin, each waiting for the last
            // one's store. Down a column every voxel has a bin of its own, so the columns go
            // first, in bands of rows that stay in the first-level cache.
            const double y0 = by + 0 * djy + k * dky;
            if (!(y0 >= 0 && y0 < height))
                continue;
            T *binRow = out + std::size_t(y0) * std::size_t(width);
            for (int j = 0; j < rows; ++j)
                rowStarts[std::size_t(j)] = bx + j * djx + k * dkx;
            constexpr int kBand = 64;
            for (int band = 0; band < rows; band += kBand) {
                const int bandEnd = std::min(rows, band + kBand);
                // Read down the columns the band would come from memory a line at a time:
                // fetched in order first, it streams.
                const auto *bytes = reinterpret_cast<const char *>(slice + qsizetype(band) * columns);
                const qsizetype bandBytes = qsizetype(bandEnd - band) * columns * qsizetype(sizeof(T));
                for (qsizetype b = 0; b < bandBytes; b += 64)
                    __builtin_prefetch(bytes + b);
                for (int i = 0; i < columns; ++i)
                    for (int j = band; j < bandEnd; ++j) {
                        const double x = rowStarts[std::size_t(j)] + i * dix;
                        if (!(x >= 0 && x < width))
                            continue;
                        T &bin = binRow[int(x)];
                        bin = better<Smallest>(bin, slice[qsizetype(j) * columns + i]);
                    }
            }
            continue;
        }
        for (int j = 0; j < rows; ++j) {
            const T *line = slice + qsizetype(j) * columns;
            const double x0 = bx + j * djx + k * dkx, y0 = by + j * djy + k * dky;
            // floor(x) lies in [0, width) exactly when x does, and there truncation is the floor
            // (without the library call floor costs on plain x86-64).
            if (diy != 0) {
                // The row crosses rows of bins: each voxel on its own.
                for (int i = 0; i < columns; ++i) {
                    const double x = x0 + i * dix, y = y0 + i * diy;
                    if (!(x >= 0 && x < width && y >= 0 && y < height))
                        continue;
                    T &bin = out[std::size_t(y) * std::size_t(width) + std::size_t(x)];
                    bin = better<Smallest>(bin, line[i]);
                }
                continue;
            }
            // The usual views turn about the slices' normal: the whole row lies in one row of bins.
            if (!(y0 >= 0 && y0 < height))
                continue;
            T *binRow = out + std::size_t(y0) * std::size_t(width);
            if (dix == 0) {
                if (x0 >= 0 && x0 < width)
                    binRow[std::size_t(x0)] = bestOf<T, Smallest>(line, columns, binRow[std::size_t(x0)]);
                continue;
            }
            // The voxels inside the grid are one run (x is monotonic in i): estimated, widened by
            // one, then trimmed and grown by the test each voxel would take, so that none needs it.
            const auto inside = [&](int i) {
                const double x = x0 + i * dix;
                return x >= 0 && x < width;
            };
            double from = -x0 / dix, to = (width - x0) / dix;
            if (dix < 0)
                std::swap(from, to);
            int lo = int(std::clamp(std::ceil(from) - 1, 0.0, double(columns)));
            int hi = int(std::clamp(std::ceil(to) + 1, double(lo), double(columns)));
            while (lo < hi && !inside(lo))
                ++lo;
            while (hi > lo && !inside(hi - 1))
                --hi;
            if (lo < hi) {
                while (lo > 0 && inside(lo - 1))
                    --lo;
                while (hi < columns && inside(hi))
                    ++hi;
            }
            // Non-negative there, so truncation is the floor.
            for (int i = lo; i < hi; ++i) {
                T &bin = binRow[int(x0 + i * dix)];
                bin = better<Smallest>(bin, line[i]);
            }
        }
    }
}

template <typename T, bool Smallest>
void project(const Volume &volume, const ProjectionRequest &r, std::size_t count, double slope, double intercept,
             float *out) {
    const T none = Smallest ? std::numeric_limits<T>::max() : std::numeric_limits<T>::lowest();
    const int slices = volume.slices();
    int threads = r.threads > 0 ? r.threads : usableCores();
    threads = std::clamp(threads, 1, std::max(1, slices));
    // One share of the slices per thread, each with its own bins, merged at the end: nothing is
    // shared while the voxels stream. A share goes to whichever thread claims it, so a busy pool
    // thread leaves its share to the caller.
    std::vector<std::vector<T>> parts(std::size_t(threads), std::vector<T>(count, none));
    RowWorkers::shared().run(threads, 1, threads, [&](int first, int last) {
        clearUpperVectorState();
        for (int t = first; t < last; ++t)
            projectSlices<T, Smallest>(volume, r, slices * t / threads, slices * (t + 1) / threads, parts[std::size_t(t)]);
    });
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

void clearUpperVectorState() {
#if defined(__x86_64__) || defined(__i386__)
    if (__builtin_cpu_supports("avx"))
        zeroUpper();
#endif
}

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
    const auto [minX, maxX] = g.boundsAlong(right);
    const auto [minY, maxY] = g.boundsAlong(down);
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
