// DICOM RLE (PS3.5 annex G): one PackBits segment per byte plane, most significant byte first.
#include "toolkit/dicom/codecs/Codec.h"

#include <cstring>
#include <string>

namespace tavorin::toolkit::codecs {

namespace {

// Built byte by byte, so neither alignment nor host byte order matters: 01 02 00 00 gives 513. The
// casts keep the shift by 24 out of signed arithmetic.
quint32 readLittle32(const std::uint8_t *p) {
    return quint32(p[0]) | quint32(p[1]) << 8 | quint32(p[2]) << 16 | quint32(p[3]) << 24;
}

// Unpacks one segment into every `step`-th byte of `out` (exactly `size` bytes of it): the
// segment's byte of each sample, written in place with no plane in between. Throws when the
// segment is short or overruns.
void unpackSegment(std::span<const std::uint8_t> in, std::uint8_t *out, size_t size, size_t step, int segment) {
    // i counts input bytes, o counts samples of this byte plane. The loop ends once the plane is
    // full, so padding after the last run is ignored.
    size_t i = 0, o = 0;
    while (o < size) {
        if (i >= in.size())
            throw DecodeError("RLE segment " + std::to_string(segment) + " ends early");
        // The signed header picks the kind of run: 4 copies the next 5 bytes, -2 (0xFE) repeats
        // the next byte 3 times, and -128 does nothing but use up its own byte.
        const int header = std::int8_t(in[i++]);
        if (header >= 0) {
            const size_t count = size_t(header) + 1;
            // Both bounds are checked before anything is written, so a run cannot pass the end of
            // the plane.
            if (i + count > in.size() || o + count > size)
                throw DecodeError("RLE segment " + std::to_string(segment) + " overruns");
            if (step == 1) {
                std::memcpy(out + o, in.data() + i, count);
            } else {
                for (size_t k = 0; k < count; ++k)
                    out[(o + k) * step] = in[i + k];
            }
            i += count;
            o += count;
        } else if (header != -128) {
            const size_t count = size_t(1 - header);
            if (i >= in.size() || o + count > size)
                throw DecodeError("RLE segment " + std::to_string(segment) + " overruns");
            const std::uint8_t value = in[i++];
            if (step == 1) {
                std::memset(out + o, value, count);
            } else {
                for (size_t k = 0; k < count; ++k)
                    out[(o + k) * step] = value;
            }
            o += count;
        }
    }
}

} // namespace

// The 64-byte header holds a little-endian segment count followed by the segment offsets. Each
// segment fills one byte position of one sample across the whole image.
DecodedSamples decodeRle(std::span<const std::uint8_t> frame, const PixelModule &module) {
    if (frame.size() < 64)
        throw DecodeError("RLE header is shorter than 64 bytes");
    const int bytes = module.bitsAllocated / 8;
    if (bytes < 1 || bytes > 4)
        throw DecodeError("RLE with Bits Allocated " + std::to_string(module.bitsAllocated) + " is not supported");
    const int samples = module.samplesPerPixel;
    const quint32 segments = readLittle32(frame.data());
    // For example, 16-bit samples with three per pixel need exactly 6 segments.
    if (segments != quint32(bytes * samples))
        throw DecodeError("RLE frame has " + std::to_string(segments) + " segments, the header needs " +
                          std::to_string(bytes * samples));
    DecodedSamples out;
    out.precision = module.bitsAllocated;
    const SampleType type = bytes == 1 ? SampleType::UInt8 : bytes == 2 ? SampleType::UInt16 : SampleType::UInt32;
    if (bytes == 3)
        throw DecodeError("RLE with 24-bit samples is not supported");
    out.pixels = PixelBuffer(type, module.rows, module.columns, samples);
    const size_t pixels = size_t(module.rows) * size_t(module.columns);
    // Distance in bytes between the same byte of neighbouring pixels: 6 for 16-bit RGB, 1 for
    // 8-bit grey, which takes the memcpy and memset path.
    const size_t step = size_t(samples) * size_t(bytes);
    std::uint8_t *dst = out.pixels.data();
    for (quint32 s = 0; s < segments; ++s) {
        // A segment runs to the start of the next one, the last to the end of the frame.
        const quint32 start = readLittle32(frame.data() + 4 + 4 * s);
        const quint32 end = s + 1 < segments ? readLittle32(frame.data() + 8 + 4 * s) : quint32(frame.size());
        // A start below 64 would point into the header. An empty segment passes here, and
        // unpackSegment rejects it when there are pixels to fill.
        if (start < 64 || end > frame.size() || start > end)
            throw DecodeError("RLE segment " + std::to_string(s) + " lies outside the frame");
        // Segment s holds byte (bytes - 1 - s % bytes) of sample s / bytes, little-endian host.
        const int sample = int(s) / bytes;
        // With 16-bit RGB, segment 3 belongs to sample 1 and holds its low byte: byteIndex is 2 -
        // 1 - 1 = 0, so writing starts at offset 2.
        const int byteIndex = bytes - 1 - int(s) % bytes;
        unpackSegment(frame.subspan(start, end - start), dst + size_t(sample) * size_t(bytes) + size_t(byteIndex), pixels,
                      step, int(s));
    }
    return out;
}

} // namespace tavorin::toolkit::codecs
