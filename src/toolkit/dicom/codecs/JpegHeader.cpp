#include "toolkit/dicom/codecs/Codec.h"

#include <cstring>
#include <string>

namespace tavorin::toolkit::codecs {

JpegFrameHeader readJpegFrameHeader(std::span<const std::uint8_t> s) {
    size_t i = 0;
    if (s.size() < 4 || s[0] != 0xFF || s[1] != 0xD8)
        throw DecodeError("no JPEG start-of-image marker");
    i = 2;
    while (i + 4 <= s.size()) {
        if (s[i] != 0xFF) {
            ++i; // tolerate fill bytes
            continue;
        }
        const int marker = s[i + 1];
        // The first 0xFF was a fill byte; the second may start the marker.
        if (marker == 0xFF) {
            ++i;
            continue;
        }
        const size_t length = size_t(s[i + 2]) << 8 | s[i + 3];
        // The excluded codes in this range define Huffman tables (C4), are reserved (C8) or define
        // arithmetic coding (CC).
        const bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (sof || marker == 0xF7 /* JPEG-LS */) {
            if (i + 10 > s.size())
                break;
            JpegFrameHeader h;
            h.marker = marker;
            h.precision = s[i + 4];
            h.rows = int(s[i + 5]) << 8 | s[i + 6];
            h.columns = int(s[i + 7]) << 8 | s[i + 8];
            h.components = s[i + 9];
            return h;
        }
        // Scan data or the end of the image came before a frame header.
        if (marker == 0xDA || marker == 0xD9)
            break;
        // The length counts its own two bytes but not the marker: a segment at 2 with length 16
        // leads to 20.
        i += 2 + length;
    }
    throw DecodeError("no JPEG start-of-frame marker");
}

void checkJpegScans(std::span<const std::uint8_t> s) {
    // Entropy-coded data never holds 0xFF 0xDA (a 0xFF there is followed by 0x00 or a restart
    // marker), so every pair is a scan the decoder would start, or a byte pair inside a marker
    // segment: the count is never below the scans decoded.
    int scans = 0;
    const std::uint8_t *end = s.data() + s.size();
    for (const std::uint8_t *p = s.data(); p + 1 < end; ++p) {
        p = static_cast<const std::uint8_t *>(std::memchr(p, 0xFF, size_t(end - p - 1)));
        if (!p)
            break;
        if (p[1] == 0xDA && ++scans > maxJpegScans)
            throw DecodeError("the JPEG code stream holds more than " + std::to_string(maxJpegScans) + " scans");
    }
}

void checkSize(int rows, int columns, int components, const PixelModule &m) {
    if (rows != m.rows || columns != m.columns || components != m.samplesPerPixel)
        throw DecodeError("the code stream is " + std::to_string(columns) + " x " + std::to_string(rows) + " with " +
                          std::to_string(components) + " components, the header says " + std::to_string(m.columns) +
                          " x " + std::to_string(m.rows) + " with " + std::to_string(m.samplesPerPixel));
}

} // namespace tavorin::toolkit::codecs
