#pragma once
// The input format of decoder_fuzzer, shared with the regression test that replays its finds.
// The first byte picks the path: one of the codecs fed a code stream under a small header (rows,
// columns, samples, bits, sign), or a whole Part 10 file through parsing, frame location and
// decoding. Every input must end in pixels or a DecodeError / DicomParseError.
#include "toolkit/dicom/DicomFile.h"
#include "toolkit/dicom/FrameDecoder.h"
#include "toolkit/dicom/PixelData.h"
#include "toolkit/dicom/codecs/Codec.h"

#include <cstddef>
#include <cstdint>

namespace tavorin::toolkit {

inline int decodeFuzzInput(const uint8_t *data, size_t size) {
    if (size < 5)
        return 0;
    const int path = data[0] % 6;
    try {
        if (path == 5) {
            const QByteArray bytes(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
            auto file = std::make_shared<const DicomFile>(DicomFile::parse(bytes));
            const auto pixels = PixelData::from(file);
            const PixelModule &m = pixels->module();
            if (qint64(m.rows) * m.columns * m.samplesPerPixel > 1 << 20)
                return 0; // large frames only slow the fuzzer down
            for (int k = 0; k < std::min(pixels->frameCount(), 4); ++k)
                (void)decodeFrame(*pixels, k);
            return 0;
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
        case 2: (void)codecs::decodeJpegLs(stream, m); break;
        case 3: (void)codecs::decodeJpeg2000(stream, m); break;
        case 4: (void)codecs::decodeRle(stream, m); break;
        }
    } catch (const DecodeError &) {
    } catch (const DicomParseError &) {
    }
    return 0;
}

} // namespace tavorin::toolkit
