#pragma once

#include "toolkit/dicom/PixelBuffer.h"
#include "toolkit/dicom/PixelData.h"

#include <cstdint>
#include <functional>
#include <span>

namespace tavorin::toolkit::codecs {

// What a decoder gives for one frame: its samples as the code stream holds them, pixel-interleaved,
// in UInt8/UInt16 (or Int16/Int32 for signed code streams).
struct DecodedSamples {
    PixelBuffer pixels;
    bool isRgb = false;  // colour samples already turned into RGB by the codec
    int precision = 8;   // bits per sample in the code stream
};

// Where a decoder puts its output samples (a decoder process gives shared memory); empty: the heap.
using SampleAllocator = std::function<PixelBuffer(SampleType type, int rows, int columns, int samplesPerPixel)>;

// The library refused the code stream itself (not a size or precision the DICOM header contradicts).
class StreamRefused : public DecodeError {
public:
    using DecodeError::DecodeError;
};

// Each decoder reads one encoded frame; `module` gives the size the DICOM header announces.
// All throw DecodeError with the library's own message; none keeps state between frames, so
// any number may run at once on separate threads.
DecodedSamples decodeJpegBaseline(std::span<const std::uint8_t> frame, const PixelModule &module);
DecodedSamples decodeJpegDcmtk(std::span<const std::uint8_t> frame, const PixelModule &module);
// Throws StreamRefused when CharLS refuses the stream itself (see decodeJpegLsDcmtk).
DecodedSamples decodeJpegLs(std::span<const std::uint8_t> frame, const PixelModule &module,
                            const SampleAllocator &allocate = {});
// DCMTK's JPEG-LS decoder, for streams CharLS refuses that DCMTK still reads.
DecodedSamples decodeJpegLsDcmtk(std::span<const std::uint8_t> frame, const PixelModule &module,
                                 const SampleAllocator &allocate = {});
// JPEG 2000 and HTJ2K (Part 15 block coding) code streams alike.
DecodedSamples decodeJpeg2000(std::span<const std::uint8_t> frame, const PixelModule &module,
                              const SampleAllocator &allocate = {});
DecodedSamples decodeRle(std::span<const std::uint8_t> frame, const PixelModule &module);

// The start-of-frame of a JPEG code stream.
struct JpegFrameHeader {
    int marker = 0; // 0xC0..0xCF
    int precision = 0;
    int rows = 0;
    int columns = 0;
    int components = 0;
    bool lossless() const { return marker == 0xC3 || marker == 0xC7 || marker == 0xCB || marker == 0xCF; }
};
// Throws DecodeError when the stream has no start-of-frame marker.
JpegFrameHeader readJpegFrameHeader(std::span<const std::uint8_t> frame);

// The most scans a JPEG code stream may hold (libjpeg-turbo's own limit for progressive streams).
// The IJG decoders spend a pass over every block of the frame on each scan, and a damaged stream
// can repeat a scan of a few bytes without end; a sound stream has 1 to 4 scans, 10 or so when
// progressive. With the cap, their work stays within a constant times the frame's samples.
constexpr int maxJpegScans = 500;
// Throws DecodeError when the stream holds more than maxJpegScans start-of-scan markers.
void checkJpegScans(std::span<const std::uint8_t> frame);

// Shared check: the code stream's size must match the header's.
void checkSize(int rows, int columns, int components, const PixelModule &module);

} // namespace tavorin::toolkit::codecs
