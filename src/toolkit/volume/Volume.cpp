/*
 * Picks one sample type and linear map for a set of source images, allocates zeroed voxels and
 * fills them a slice at a time. A voxel's real value is stored x slope + intercept, so each fill
 * converts from the source's map to the volume's, or copies the bits when both agree. Shapes are
 * checked before anything is written, and a slice is marked loaded only after its last voxel.
 */
#include "toolkit/volume/Volume.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

#include <sys/mman.h>

namespace tavorin::toolkit {

namespace {

bool isWhole(double v) { return v == std::round(v); }

// The rescaled range of a source's stored values.
std::pair<double, double> rescaledRange(const SourceSamples &s) {
    const int bits = std::clamp(s.bitsStored, 1, 32);
    // 12 stored bits span -2048 to 2047 when signed and 0 to 4095 when unsigned; with slope 1 and
    // intercept -1024 the unsigned range becomes -1024 to 3071.
    const double low = isSigned(s.type) ? -std::ldexp(1, bits - 1) : 0;
    const double high = isSigned(s.type) ? std::ldexp(1, bits - 1) - 1 : std::ldexp(1, bits) - 1;
    const double a = low * s.slope + s.intercept, b = high * s.slope + s.intercept;
    // A negative slope swaps the ends, so they are sorted again.
    return {std::min(a, b), std::max(a, b)};
}

// Integer targets round and then saturate, as casting an out-of-range double is undefined: 40000
// becomes 32767 in Int16.
template <typename D>
D toStored(double v) {
    if constexpr (std::is_floating_point_v<D>)
        return D(v);
    else
        return D(std::clamp(std::round(v), double(std::numeric_limits<D>::min()), double(std::numeric_limits<D>::max())));
}

// Zeroed memory for the voxels. Large volumes are mapped by themselves in huge pages where the
// system gives them on request: filling 4 kB pages costs a fault each, which for a 512 x 512 x 600
// volume is 75,000 faults on the thread that fills it, a large part of its load time.
std::uint8_t *allocateZeroed(std::size_t bytes, bool &mapped) {
    constexpr std::size_t kHugePage = std::size_t(2) << 20;
    mapped = false;
    // From 8 MB up the block gets its own mapping, which the system hands over zeroed. If that
    // fails, calloc takes over and mapped stays false, which tells the destructor how to release
    // the block.
    if (bytes >= 4 * kHugePage) {
        void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p != MAP_FAILED) {
            madvise(p, bytes, MADV_HUGEPAGE); // only advice: without huge pages the mapping still works
            mapped = true;
            return static_cast<std::uint8_t *>(p);
        }
    }
    return static_cast<std::uint8_t *>(std::calloc(bytes, 1));
}

} // namespace

VolumeStorage volumeStorage(std::span<const SourceSamples> sources) {
    if (sources.empty())
        return {};
    const SourceSamples &first = sources.front();
    // With one map and one 16-bit type throughout, the stored samples can be kept bit for bit and
    // the map applied on reading.
    const bool sameMap = std::all_of(sources.begin(), sources.end(), [&](const SourceSamples &s) {
        return s.slope == first.slope && s.intercept == first.intercept;
    });
    const bool same16BitType = std::all_of(sources.begin(), sources.end(), [&](const SourceSamples &s) {
        return !s.isFloat && s.type == first.type && (s.type == SampleType::Int16 || s.type == SampleType::UInt16);
    });
    if (sameMap && same16BitType)
        return {first.type, first.slope, first.intercept};
    // Otherwise the rescaled values themselves are stored, as Int16 where that loses nothing.
    // Unsigned 12-bit sources with intercept -1024 and slopes 1 and 2 reach at most 3071 and 7166,
    // so they fit; a slope of 0.5 sends the whole volume to Float32.
    const bool fitsInt16 = std::all_of(sources.begin(), sources.end(), [](const SourceSamples &s) {
        const auto [low, high] = rescaledRange(s);
        return !s.isFloat && !isFloat(s.type) && isWhole(s.slope) && isWhole(s.intercept) && low >= -32768 &&
               high <= 32767;
    });
    if (fitsInt16)
        return {SampleType::Int16, 1, 0};
    const bool floatPixelData = std::all_of(sources.begin(), sources.end(), [](const SourceSamples &s) { return s.floatPixelData; });
    return {SampleType::Float32, 1, 0, floatPixelData};
}

Volume::Volume(VolumeGeometry geometry, VolumeStorage storage)
    : m_geometry(std::move(geometry)), m_storage(storage),
      m_loaded(std::make_unique<std::atomic<bool>[]>(std::size_t(m_geometry.slices()))) {
    Q_ASSERT(storage.type == SampleType::Int16 || storage.type == SampleType::UInt16 ||
             storage.type == SampleType::Float32);
    // The volume renderer's gradient pass over floating-point voxels reads up to three voxels past
    // the ends along each axis (in regions of one value): zeros on either side keep those reads in
    // memory the volume owns. Never touched, they cost no resident memory when mapped.
    if (storage.type == SampleType::Float32)
        m_margin = std::size_t(4) * (std::size_t(sliceSampleCount()) + std::size_t(columns()) + 1) * sizeof(float);
    // One margin goes before the voxels and one after. For 512 x 512 slices each is 4 x (262144 +
    // 512 + 1) floats, about 4.2 MB, which covers a step of three slices, three rows and three
    // voxels at once.
    m_base = allocateZeroed(std::size_t(byteCount()) + 2 * m_margin, m_mapped);
    // A null pointer is an error only if bytes were asked for; an empty volume may have none.
    if (!m_base && byteCount() + qsizetype(2 * m_margin) > 0)
        throw std::bad_alloc();
    m_voxels = m_base ? m_base + m_margin : nullptr;
}

Volume::~Volume() {
    // The length must match the one mapped, margins included.
    if (m_mapped)
        munmap(m_base, std::size_t(byteCount()) + 2 * m_margin);
    else
        std::free(m_base);
}

double Volume::value(int i, int j, int k) const {
    // Columns run fastest, then rows, then slices: in a 512 x 512 volume voxel (3, 2, 1) has index
    // (1 x 512 + 2) x 512 + 3 = 263171. The indices are not checked, and the wide type keeps large
    // volumes from overflowing int.
    const qsizetype index = (qsizetype(k) * rows() + j) * columns() + i;
    double stored = 0;
    visitVolumeType(type(), [&](auto t) { stored = double(reinterpret_cast<const decltype(t) *>(m_voxels)[index]); });
    return stored * m_storage.slope + m_storage.intercept;
}

void Volume::markLoaded(int k) {
    // exchange returns the old flag, so filling a slice again does not count it twice. The release
    // half of the ordering publishes the voxels written before it.
    if (!m_loaded[std::size_t(k)].exchange(true, std::memory_order_acq_rel))
        m_loadedCount.fetch_add(1, std::memory_order_acq_rel);
}

namespace {

void checkShape(const Volume &volume, int k, const PixelView &pixels) {
    if (k < 0 || k >= volume.slices())
        throw std::invalid_argument("Slice " + std::to_string(k) + " is outside the volume.");
    // The fills below read a full slice of samples without further checks, so a smaller image
    // would be read past its end.
    if (!pixels.data || pixels.samplesPerPixel != 1 || pixels.rows != volume.rows() ||
        pixels.columns != volume.columns())
        throw std::invalid_argument("The pixels for slice " + std::to_string(k) + " (" +
                                    std::to_string(pixels.columns) + " x " + std::to_string(pixels.rows) + " x " +
                                    std::to_string(pixels.samplesPerPixel) + ") do not fit the volume's " +
                                    std::to_string(volume.columns()) + " x " + std::to_string(volume.rows()) + ".");
}

} // namespace

void Volume::setSlice(int k, const PixelView &pixels, double slope, double intercept) {
    checkShape(*this, k, pixels);
    std::uint8_t *out = m_voxels + k * sliceSampleCount() * bytesPerSample(type());
    // This path keeps the slice identical to the image's own samples, which StreamingImageVolume
    // relies on when it gives the slice to the image cache as that image's pixels.
    if (pixels.type == type() && slope == m_storage.slope && intercept == m_storage.intercept) {
        std::memcpy(out, pixels.data, std::size_t(pixels.byteCount()));
    } else {
        // stored = (value - intercept') / slope', value = sample x slope + intercept.
        const double a = slope / m_storage.slope, b = (intercept - m_storage.intercept) / m_storage.slope;
        // Both maps fold into one multiply and add: sample 100 with slope 2 and intercept -1024 is
        // stored as -824 in a volume with map 1, 0. Types are resolved outside the loop, so no
        // sample pays for the choice.
        visitSampleType(pixels.type, [&](auto s) {
            using S = decltype(s);
            visitVolumeType(type(), [&](auto d) {
                using D = decltype(d);
                const S *in = pixels.as<S>();
                D *o = reinterpret_cast<D *>(out);
                for (qsizetype n = 0, end = sliceSampleCount(); n < end; ++n)
                    o[n] = toStored<D>(double(in[n]) * a + b);
            });
        });
    }
    markLoaded(k);
}

void Volume::blendSlice(int k, const PixelView &first, double firstSlope, double firstIntercept,
                        const PixelView &second, double secondSlope, double secondIntercept, double weight) {
    // Both sources are checked first, so a misfit in either leaves the slice untouched and
    // unmarked.
    checkShape(*this, k, first);
    checkShape(*this, k, second);
    // Weight 0 gives the first source and 1 the second. The blend is of rescaled values, so the
    // sources may have different maps. With weight 0.25, samples 100 and 200 and one map shared by
    // sources and volume, b is 0 and 75 + 50 = 125 is stored.
    const double a1 = (1 - weight) * firstSlope / m_storage.slope, a2 = weight * secondSlope / m_storage.slope;
    const double b = ((1 - weight) * firstIntercept + weight * secondIntercept - m_storage.intercept) / m_storage.slope;
    std::uint8_t *out = m_voxels + k * sliceSampleCount() * bytesPerSample(type());
    visitSampleType(first.type, [&](auto s1) {
        visitSampleType(second.type, [&](auto s2) {
            visitVolumeType(type(), [&](auto d) {
                using D = decltype(d);
                const auto *in1 = first.as<decltype(s1)>();
                const auto *in2 = second.as<decltype(s2)>();
                D *o = reinterpret_cast<D *>(out);
                // Rounding happens once, on the finished sum, not on each source's share.
                for (qsizetype n = 0, end = sliceSampleCount(); n < end; ++n)
                    o[n] = toStored<D>(double(in1[n]) * a1 + double(in2[n]) * a2 + b);
            });
        });
    });
    markLoaded(k);
}

} // namespace tavorin::toolkit
