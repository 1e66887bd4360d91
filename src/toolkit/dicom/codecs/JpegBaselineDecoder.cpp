// libjpeg-turbo behind one function: its setjmp error path stays in this file and becomes DecodeError.
#include "toolkit/dicom/codecs/Codec.h"

#include <cstdio> // jpeglib.h needs FILE
#include <csetjmp>
#include <jpeglib.h>
#include <jerror.h>

#include <string>

namespace tavorin::toolkit::codecs {

namespace {

struct ErrorManager {
    jpeg_error_mgr base;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
    bool truncated;
};

void onError(j_common_ptr info) {
    auto *errors = reinterpret_cast<ErrorManager *>(info->err);
    (*info->err->format_message)(info, errors->message);
    std::longjmp(errors->jump, 1);
}

// Warnings about corrupt data are common and harmless; running out of data is not.
void onMessage(j_common_ptr info, int level) {
    auto *errors = reinterpret_cast<ErrorManager *>(info->err);
    if (level < 0 && info->err->msg_code == JWRN_JPEG_EOF) {
        (*info->err->format_message)(info, errors->message);
        errors->truncated = true;
    }
}

// Owns one decompressor. The functions with setjmp hold only trivially destructible locals.
struct Session {
    jpeg_decompress_struct info{};
    ErrorManager errors{};
    bool created = false;

    ~Session() {
        if (created)
            jpeg_destroy_decompress(&info);
    }

    bool readHeader(const std::uint8_t *data, size_t size, bool rgbWithoutMarkers) {
        info.err = jpeg_std_error(&errors.base);
        errors.base.error_exit = onError;
        errors.base.emit_message = onMessage;
        if (setjmp(errors.jump))
            return false;
        jpeg_create_decompress(&info);
        created = true;
        jpeg_mem_src(&info, data, static_cast<unsigned long>(size));
        jpeg_read_header(&info, TRUE);
        if (info.num_components == 3) {
            // Without JFIF or Adobe markers the DICOM header says whether the samples are YCbCr.
            if (!info.saw_JFIF_marker && !info.saw_Adobe_marker)
                info.jpeg_color_space = rgbWithoutMarkers ? JCS_RGB : JCS_YCbCr;
            info.out_color_space = JCS_RGB;
        }
        return true;
    }

    bool decode(std::uint8_t *out, size_t stride) {
        if (setjmp(errors.jump))
            return false;
        jpeg_start_decompress(&info);
        while (info.output_scanline < info.output_height) {
            JSAMPROW row = out + size_t(info.output_scanline) * stride;
            jpeg_read_scanlines(&info, &row, 1);
        }
        jpeg_finish_decompress(&info);
        return true;
    }
};

} // namespace

DecodedSamples decodeJpegBaseline(std::span<const std::uint8_t> frame, const PixelModule &module) {
    checkJpegScans(frame);
    Session session;
    if (!session.readHeader(frame.data(), frame.size(), module.photometric == QLatin1String("RGB")))
        throw DecodeError(std::string("JPEG header: ") + session.errors.message);
    checkSize(int(session.info.image_height), int(session.info.image_width), session.info.num_components, module);
    DecodedSamples out;
    out.pixels = PixelBuffer(SampleType::UInt8, module.rows, module.columns, module.samplesPerPixel);
    out.isRgb = module.samplesPerPixel == 3;
    out.precision = 8;
    if (!session.decode(out.pixels.data(), size_t(module.columns) * size_t(module.samplesPerPixel)) ||
        session.errors.truncated)
        throw DecodeError(std::string("JPEG data: ") + session.errors.message);
    return out;
}

} // namespace tavorin::toolkit::codecs
