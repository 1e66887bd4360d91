// OpenJPH behind one function: its global message handlers throw DecodeError instead of printing.
#include "toolkit/dicom/codecs/Codec.h"

#include <openjph/ojph_arch.h>
#include <openjph/ojph_codestream.h>
#include <openjph/ojph_file.h>
#include <openjph/ojph_mem.h>
#include <openjph/ojph_message.h>
#include <openjph/ojph_params.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

namespace tavorin::toolkit::codecs {

namespace {

class ThrowingError : public ojph::message_error {
public:
    void operator()(int code, const char *, int, const char *format, ...) override {
        char text[512];
        va_list args;
        va_start(args, format);
        std::vsnprintf(text, sizeof text, format, args);
        va_end(args);
        std::string message(text);
        while (!message.empty() && message.back() == '\n')
            message.pop_back();
        throw DecodeError("HTJ2K: " + message + " (code 0x" + QByteArray::number(code, 16).toStdString() + ")");
    }
};

class Silent : public ojph::message_warning {
public:
    void operator()(int, const char *, int, const char *, ...) override {}
};

class SilentInfo : public ojph::message_info {
public:
    void operator()(int, const char *, int, const char *, ...) override {}
};

void configureMessages() {
    static std::once_flag once;
    std::call_once(once, [] {
        static ThrowingError error;
        static Silent warning;
        static SilentInfo info;
        ojph::configure_error(&error);
        ojph::configure_warning(&warning);
        ojph::configure_info(&info);
    });
}

} // namespace

DecodedSamples decodeHtj2k(std::span<const std::uint8_t> frame, const PixelModule &module) {
    configureMessages();
    ojph::mem_infile file;
    file.open(frame.data(), frame.size());
    ojph::codestream stream;
    try {
        stream.enable_resilience();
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
        throw DecodeError(std::string("HTJ2K: ") + e.what());
    }
}

} // namespace tavorin::toolkit::codecs
