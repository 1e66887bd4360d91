#pragma once

#include "toolkit/dicom/PixelBuffer.h"
#include "toolkit/volume/VolumeGeometry.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

namespace tavorin::toolkit {

// What the caller knows of one source image before decoding it.
struct SourceSamples {
    SampleType type = SampleType::UInt16; // the decoded sample type (from Pixel Representation)
    int bitsStored = 16;
    double slope = 1;
    double intercept = 0;
    bool isFloat = false; // the pixels arrive as floats (PT in SUV, Float or Double Float Pixel Data)
    bool floatPixelData = false; // Float or Double Float Pixel Data
};

// How a volume stores its voxels: value = voxel x slope + intercept.
struct VolumeStorage {
    SampleType type = SampleType::Int16; // Int16, UInt16 or Float32
    double slope = 1;
    double intercept = 0;
    // Every source is Float or Double Float Pixel Data: windows on the volume are exact.
    bool floatPixelData = false;

    bool operator==(const VolumeStorage &) const = default;
};

// Calls f(T{}) with T the C++ type of a volume's sample type (Int16, UInt16, else Float32).
template <typename F>
void visitVolumeType(SampleType type, F &&f) {
    switch (type) {
    case SampleType::Int16: f(std::int16_t{}); return;
    case SampleType::UInt16: f(std::uint16_t{}); return;
    default: f(float{}); return;
    }
}

// The storage for these sources. One shared slope and intercept over 16-bit integer samples keeps
// the stored values (a slice is then bit-identical to its image, so the image cache can share
// it); integer slopes and intercepts whose rescaled range fits Int16 store rescaled Int16; anything
// else (floats, fractional or mixed slopes) Float32. The last two use the identity map.
VolumeStorage volumeStorage(std::span<const SourceSamples> sources);

// The voxels of one volume: one buffer of slices in k order, each rows x columns, rows packed.
// Not copyable or movable (slice views point into it). setSlice and blendSlice may run on several
// threads at once for different k; everything else reads and may run on any thread, seeing
// a slice's voxels once isSliceLoaded(k) has said so.
class Volume {
public:
    // Allocates the voxels as fresh zero pages (no pass over the memory), so slices not yet
    // loaded read as 0: one block of byteCount() bytes (floating-point volumes with a zeroed
    // margin on either side), mapped by itself in huge pages where the system allows when large,
    // else from calloc.
    Volume(VolumeGeometry geometry, VolumeStorage storage);
    ~Volume();
    Volume(const Volume &) = delete;
    Volume &operator=(const Volume &) = delete;

    const VolumeGeometry &geometry() const { return m_geometry; }
    const VolumeStorage &storage() const { return m_storage; }
    SampleType type() const { return m_storage.type; }
    int columns() const { return m_geometry.columns(); }
    int rows() const { return m_geometry.rows(); }
    int slices() const { return m_geometry.slices(); }

    qsizetype sliceSampleCount() const { return qsizetype(columns()) * rows(); }
    qsizetype byteCount() const { return sliceSampleCount() * slices() * bytesPerSample(type()); }
    const std::uint8_t *voxels() const { return m_voxels; }
    std::uint8_t *voxels() { return m_voxels; }
    const std::uint8_t *sliceData(int k) const { return m_voxels + k * sliceSampleCount() * bytesPerSample(type()); }
    // Slice k as an image's pixels (stored values: apply the storage's slope and intercept).
    // Valid while the volume lives.
    PixelView sliceView(int k) const { return {type(), rows(), columns(), 1, sliceData(k)}; }
    // The value of voxel (i, j, k) after the volume's map.
    double value(int i, int j, int k) const;

    // Converts one decoded image (one sample per pixel, columns x rows of the volume) with its own
    // rescale into slice k. Throws std::invalid_argument on pixels of another shape.
    void setSlice(int k, const PixelView &pixels, double slope, double intercept);
    // Slice k of a resampled volume: (1 - weight) x first + weight x second, each after its own
    // rescale (the sources and weight of geometry().order()[k]). Integer storage rounds the blend
    // to the nearest step.
    void blendSlice(int k, const PixelView &first, double firstSlope, double firstIntercept, const PixelView &second,
                    double secondSlope, double secondIntercept, double weight);

    bool isSliceLoaded(int k) const { return m_loaded[std::size_t(k)].load(std::memory_order_acquire); }
    int loadedSlices() const { return m_loadedCount.load(std::memory_order_acquire); }
    bool isComplete() const { return loadedSlices() == slices(); }

private:
    void markLoaded(int k);

    VolumeGeometry m_geometry;
    VolumeStorage m_storage;
    std::uint8_t *m_base = nullptr;   // the allocation: margin, voxels, margin
    std::size_t m_margin = 0;         // zeroed bytes on either side of the voxels
    std::uint8_t *m_voxels = nullptr; // m_base + m_margin
    bool m_mapped = false; // m_base is a mapping of its own (munmap), not from calloc (free)
    std::unique_ptr<std::atomic<bool>[]> m_loaded;
    std::atomic<int> m_loadedCount{0};
};

} // namespace tavorin::toolkit
