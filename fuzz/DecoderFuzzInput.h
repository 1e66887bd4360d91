#pragma once
// The input format of decoder_fuzzer, shared with the regression test that replays its finds.
// The first byte picks the path: one of the codecs fed a code stream under a small header (rows,
// columns, samples, bits, sign), or a whole Part 10 file through parsing, frame location and
// decoding. Every input must end in pixels or a DecodeError / DicomParseError.
//
// JPEG 2000 and JPEG-LS go through decodeIsolated, as in the viewer: in a decoder process under
// the tests, in the fuzzer's own process when the fuzzer turns isolation off.
#include "toolkit/dicom/DicomFile.h"
#include "toolkit/dicom/FrameDecoder.h"
#include "toolkit/dicom/PixelData.h"
#include "toolkit/dicom/codecs/Codec.h"
#include "toolkit/dicom/isolation/DecoderProcesses.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace tavorin::toolkit {

// What one input ended in.
struct FuzzOutcome {
    bool decoded = false; // pixels, or nothing to decode
    std::string error;    // the DecodeError / DicomParseError text otherwise
};

// `forcedPath` (0..5) overrides the first byte, so that one run can spend its time on one codec.
inline FuzzOutcome decodeFuzzInput(const uint8_t *data, size_t size, int forcedPath = -1) {
    if (size < 5)
        return {true, {}};
    const int path = forcedPath >= 0 ? forcedPath % 6 : data[0] % 6;
    try {
        if (path == 5) {
            const QByteArray bytes(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
            auto file = std::make_shared<const DicomFile>(DicomFile::parse(bytes));
            const auto pixels = PixelData::from(file);
            const PixelModule &m = pixels->module();
            if (qint64(m.rows) * m.columns * m.samplesPerPixel > 1 << 20)
                return {true, {}}; // large frames only slow the fuzzer down
            for (int k = 0; k < std::min(pixels->frameCount(), 4); ++k)
                (void)decodeFrame(*pixels, k);
            return {true, {}};
        }
        PixelModule m;
        m.rows = data[1] + 1;
        m.columns = data[2] + 1;
        const int flags = data[3];
        m.samplesPerPixel = flags & 1 ? 3 : 1;
        m.bitsAllocated = flags & 2 ? 16 : 8;
        m.bitsStored = m.bitsAllocated;
        m.highBit = m.bitsStored - 1;
        m.pixelRepresentation = flags & 4 ? 1 : 0;
        m.photometric = m.samplesPerPixel == 3 ? (flags & 8 ? "YBR_FULL" : "RGB") : "MONOCHROME2";
        const std::span<const std::uint8_t> stream(data + 4, size - 4);
        switch (path) {
        case 0: (void)codecs::decodeJpegBaseline(stream, m); break;
        case 1: (void)codecs::decodeJpegDcmtk(stream, m); break;
        case 2: (void)decodeJpegLsFrame(stream, m, 0); break; // CharLS, then DCMTK for what it refuses
        case 3: (void)decodeIsolated(isolation::IsolatedCodec::Jpeg2000, stream, m); break;
        case 4: (void)codecs::decodeRle(stream, m); break;
        }
    } catch (const DecodeError &e) {
        return {false, e.what()};
    } catch (const DicomParseError &e) {
        return {false, e.what()};
    }
    return {true, {}};
}

} // namespace tavorin::toolkit
