#pragma once

#include "toolkit/dicom/DicomFile.h"
#include "toolkit/dicom/Fragments.h"
#include "toolkit/dicom/TransferSyntax.h"

#include <QString>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace tavorin::toolkit {

// A palette colour lookup table: descriptor (entries, first mapped value, bits) and entries.
struct PaletteLut {
    int entries = 0;
    int firstMapped = 0;
    int bits = 8;
    std::vector<quint16> data;
};

// Expands a segmented palette (discrete, linear and indirect segments) of `entries` entries.
// `units` are the data's 16-bit words, or with 8-bit entries (bits <= 8) its bytes, low byte of
// each word first. Throws DecodeError naming the fault of a malformed palette.
std::vector<quint16> expandSegmentedPalette(std::span<const quint16> units, int entries, int bits);

// The image pixel module of a file, checked for consistency.
struct PixelModule {
    int rows = 0;
    int columns = 0;
    int samplesPerPixel = 1;
    int bitsAllocated = 0;
    int bitsStored = 0;
    int highBit = 0;
    int pixelRepresentation = 0; // 1: two's complement
    QString photometric;
    int planarConfiguration = 0; // 1: colour-by-plane
    int frames = 1;
    enum class Float { None, Single, Double } floatData = Float::None;
    PaletteLut red, green, blue; // PALETTE COLOR only

    qsizetype samplesPerFrame() const { return qsizetype(rows) * columns * samplesPerPixel; }
    // Native YBR_FULL_422: two pixels share one Cb and one Cr (Y0 Y1 Cb Cr), at 8 bits and more.
    // Single-bit data is never subsampled: it is read as three samples per pixel.
    bool subsampled422() const {
        return photometric == QLatin1String("YBR_FULL_422") && samplesPerPixel == 3 && bitsAllocated >= 8;
    }
    // The bytes one native frame takes: the size check and the decoder both go by it.
    qint64 nativeFrameBytes() const {
        const qint64 stored = subsampled422() ? qint64(rows) * columns * 2 : qint64(samplesPerFrame());
        return (stored * bitsAllocated + 7) / 8;
    }
};

// The frames the file's pixel data holds, at most `declared` (its Number of Frames) and at least
// 1: for native data its length over the frame size (single bits pack across frames), for
// encapsulated data by `framesHeldByFragments`. A file without pixel data, or whose pixel module
// the decoder refuses, counts 1. PixelData::from keeps the same count. Never throws.
int framesHeld(const DicomFile &file, int declared);

// The pixel data of one parsed file, with its frames located. Immutable after from(), so any
// number of decode workers may read frames at once; keeps the file alive.
class PixelData {
public:
    // Throws DecodeError naming the problem: no pixel data, a transfer syntax without a decoder,
    // an inconsistent pixel module, too little native data, fragments that do not make frames.
    // The frame count is Number of Frames lowered to what the pixel data holds (framesHeld).
    static std::shared_ptr<const PixelData> from(std::shared_ptr<const DicomFile> file);

    const PixelModule &module() const { return m_module; }
    const TransferSyntax &syntax() const { return m_syntax; }
    int frameCount() const { return m_module.frames; }

    // The encoded bytes of an encapsulated frame: a view into the file when the frame is one
    // fragment, else the fragments joined into `scratch`. Precondition: 0 <= frame < frameCount().
    std::span<const std::uint8_t> encodedFrame(int frame, std::vector<std::uint8_t> &scratch) const;

    // Native data: the whole value as DCMTK holds it, and whether DCMTK swapped it as 16-bit
    // words from a big-endian file (OW), so that 8- and 32-bit samples still need their order fixed.
    std::span<const std::uint8_t> nativeBytes() const { return m_native; }
    bool nativeSwappedAsWords() const { return m_swappedAsWords; }

private:
    PixelData() = default;

    std::shared_ptr<const DicomFile> m_file;
    PixelModule m_module;
    TransferSyntax m_syntax{};
    std::span<const std::uint8_t> m_native;
    bool m_swappedAsWords = false;
    std::vector<std::span<const std::uint8_t>> m_fragments;
    std::vector<FragmentRange> m_frames;
};

} // namespace tavorin::toolkit
