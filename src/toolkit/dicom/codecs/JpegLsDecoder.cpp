/*
 * Decodes one JPEG-LS frame with CharLS into a pixel-interleaved buffer, which comes from the
 * caller's allocator if there is one. Size and precision are checked before that buffer is made.
 * CharLS's own errors leave as StreamRefused, while mismatches found here stay plain DecodeError,
 * so a caller can tell when another decoder is worth trying.
 */
#include "toolkit/dicom/codecs/Codec.h"

#include <charls/charls.h>

#include <cstring>
#include <string>

namespace tavorin::toolkit::codecs {

DecodedSamples decodeJpegLs(std::span<const std::uint8_t> frame, const PixelModule &module,
                            const SampleAllocator &allocate) {
    try {
        // `true` makes the constructor parse the header at once, which frame_info() needs.
        charls::jpegls_decoder decoder(frame.data(), frame.size(), true);
        const charls::frame_info info = decoder.frame_info();
        checkSize(int(info.height), int(info.width), info.component_count, module);
        if (info.bits_per_sample < 2 || info.bits_per_sample > 16)
            throw DecodeError("JPEG-LS precision " + std::to_string(info.bits_per_sample) + " is not supported");
        DecodedSamples out;
        out.precision = info.bits_per_sample;
        // No colour conversion happens here: YBR samples leave unflagged for the caller to
        // convert.
        out.isRgb = module.samplesPerPixel == 3 && !module.photometric.startsWith(QLatin1String("YBR"));
        const SampleType type = info.bits_per_sample <= 8 ? SampleType::UInt8 : SampleType::UInt16;
        out.pixels = allocate ? allocate(type, module.rows, module.columns, module.samplesPerPixel)
                              : PixelBuffer(type, module.rows, module.columns, module.samplesPerPixel);
        const size_t size = size_t(out.pixels.byteCount());
        // Both sides count bytes: 512 x 512 with 3 samples of 12 bits is 512 * 512 * 3 * 2 =
        // 1572864.
        if (decoder.destination_size() != size)
            throw DecodeError("JPEG-LS frame size does not match the header");
        // Line and sample interleaving both come out of CharLS pixel by pixel, so they need no
        // second buffer.
        if (info.component_count == 1 || decoder.interleave_mode() != charls::interleave_mode::none) {
            decoder.decode(out.pixels.data(), size);
            return out;
        }
        // Planar code stream: decode by plane, then interleave.
        PixelBuffer planes(out.pixels.type(), module.rows, module.columns, module.samplesPerPixel);
        decoder.decode(planes.data(), size);
        const qsizetype pixels = qsizetype(module.rows) * module.columns;
        visitSampleType(out.pixels.type(), [&](auto sample) {
            using T = decltype(sample);
            // In a 4-pixel RGB frame, blue of pixel 1 moves from 2 * 4 + 1 = 9 to 1 * 3 + 2 = 5.
            const T *in = planes.as<T>();
            T *dst = out.pixels.as<T>();
            for (qsizetype p = 0; p < pixels; ++p)
                for (int c = 0; c < 3; ++c)
                    dst[p * 3 + c] = in[c * pixels + p];
        });
        return out;
    } catch (const charls::jpegls_error &e) {
        throw StreamRefused(std::string("JPEG-LS: ") + e.what());
    }
}

} // namespace tavorin::toolkit::codecs
