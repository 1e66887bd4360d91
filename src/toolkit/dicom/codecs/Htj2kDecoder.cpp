// OpenJPH behind one function: its messages silenced, its exceptions turned into DecodeError.
#include "toolkit/dicom/codecs/Codec.h"

#include <openjph/ojph_arch.h>
#include <openjph/ojph_codestream.h>
#include <openjph/ojph_file.h>
#include <openjph/ojph_mem.h>
#include <openjph/ojph_message.h>
#include <openjph/ojph_params.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>

namespace tavorin::toolkit::codecs {

namespace {

// OpenJPH 0.9 ignores configure_error/_warning/_info and its default handlers print to their
// streams (a null stream crashes them), so the streams go to the null device. Errors still
// throw std::runtime_error, which becomes DecodeError below.
void silenceMessages() {
    static std::once_flag once;
    std::call_once(once, [] {
#ifdef _WIN32
        FILE *nowhere = std::fopen("NUL", "w");
#else
        FILE *nowhere = std::fopen("/dev/null", "w");
#endif
        if (!nowhere)
            return;
        ojph::set_error_stream(nowhere);
        ojph::set_warning_stream(nowhere);
        ojph::set_info_stream(nowhere);
    });
}

} // namespace

DecodedSamples decodeHtj2k(std::span<const std::uint8_t> frame, const PixelModule &module) {
    silenceMessages();
    // OpenJPH decodes a stream cut short without complaint; a whole one ends in the end-of-code-stream
    // marker (DICOM may add one padding byte).
    std::span<const std::uint8_t> whole = frame;
    if (!whole.empty() && whole.back() == 0)
        whole = whole.first(whole.size() - 1);
    if (whole.size() < 2 || whole[whole.size() - 2] != 0xFF || whole[whole.size() - 1] != 0xD9)
        throw DecodeError("HTJ2K code stream is truncated: no end-of-code-stream marker");
    ojph::mem_infile file;
    file.open(frame.data(), frame.size());
    ojph::codestream stream;
    try {
        stream.read_headers(&file);
        ojph::param_siz siz = stream.access_siz();
        const int components = int(siz.get_num_components());
        const ojph::point extent = siz.get_image_extent(), offset = siz.get_image_offset();
        checkSize(int(extent.y - offset.y), int(extent.x - offset.x), components, module);
        const int precision = int(siz.get_bit_depth(0));
        const bool isSignedStream = siz.is_signed(0);
        for (int c = 0; c < components; ++c) {
            const ojph::point sub = siz.get_downsampling(ojph::ui32(c));
            if (sub.x != 1 || sub.y != 1 || int(siz.get_bit_depth(ojph::ui32(c))) != precision)
                throw DecodeError("HTJ2K components differ in size or precision");
        }
        // OpenJPH allocates by these before it reads any data: keep them to what the standard allows.
        ojph::param_cod cod = stream.access_cod();
        const ojph::size block = cod.get_block_dims();
        if (cod.get_num_decompositions() > 32 || block.w < 4 || block.h < 4 || block.w > 1024 || block.h > 1024 ||
            block.w * block.h > 4096)
            throw DecodeError("HTJ2K coding parameters are out of range");
        if (precision < 1 || precision > 16)
            throw DecodeError("HTJ2K precision " + std::to_string(precision) + " is not supported");
        stream.set_planar(components == 1);
        stream.create();

        DecodedSamples out;
        out.precision = precision;
        out.isRgb = components == 3;
        const SampleType type = precision <= 8 ? (isSignedStream ? SampleType::Int8 : SampleType::UInt8)
                                               : (isSignedStream ? SampleType::Int16 : SampleType::UInt16);
        out.pixels = PixelBuffer(type, module.rows, module.columns, components);
        const int low = isSignedStream ? -(1 << (precision - 1)) : 0;
        const int high = isSignedStream ? (1 << (precision - 1)) - 1 : (1 << precision) - 1;
        visitSampleType(type, [&](auto sample) {
            using T = decltype(sample);
            T *dst = out.pixels.as<T>();
            const size_t width = size_t(module.columns);
            // Planar streams give every line of one component before the next; others interleave.
            for (int line = 0; line < module.rows * components; ++line) {
                ojph::ui32 component = 0;
                ojph::line_buf *buffer = stream.pull(component);
                const int y = components == 1 ? line : line / components;
                T *row = dst + size_t(y) * width * size_t(components) + component;
                for (size_t x = 0; x < width; ++x)
                    row[x * size_t(components)] = T(std::clamp(buffer->i32[x], low, high));
            }
        });
        stream.close();
        return out;
    } catch (const DecodeError &) {
        throw;
    } catch (const std::exception &e) {
        throw DecodeError(std::string("HTJ2K code stream is damaged or truncated (") + e.what() + ")");
    }
}

} // namespace tavorin::toolkit::codecs
