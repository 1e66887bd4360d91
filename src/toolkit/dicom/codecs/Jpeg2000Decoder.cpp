// OpenJPEG behind one function: its handles live in RAII holders, its error callback becomes DecodeError.
#include "toolkit/dicom/codecs/Codec.h"

#include <openjpeg.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

namespace tavorin::toolkit::codecs {

namespace {

// Cursor over the caller's bytes; it owns nothing, so the frame must outlive the OpenJPEG stream
// reading from it. The callbacks below keep position within 0..size.
struct MemoryStream {
    const std::uint8_t *data;
    OPJ_SIZE_T size;
    OPJ_SIZE_T position;
};

// OpenJPEG expects -1 cast to OPJ_SIZE_T at the end of the data, not 0. With 10 bytes and position
// 8, a request for 4 copies 2, and the next call reports the end.
OPJ_SIZE_T readStream(void *buffer, OPJ_SIZE_T bytes, void *user) {
    auto *s = static_cast<MemoryStream *>(user);
    if (s->position >= s->size)
        return OPJ_SIZE_T(-1);
    const OPJ_SIZE_T n = std::min(bytes, s->size - s->position);
    std::memcpy(buffer, s->data + s->position, n);
    s->position += n;
    return n;
}

// Moves in either direction, stops at the ends of the buffer and returns the distance really
// covered: with size 100 and position 90, a skip of 20 ends at 100 and returns 10.
OPJ_OFF_T skipStream(OPJ_OFF_T bytes, void *user) {
    auto *s = static_cast<MemoryStream *>(user);
    const OPJ_OFF_T target = std::clamp<OPJ_OFF_T>(OPJ_OFF_T(s->position) + bytes, 0, OPJ_OFF_T(s->size));
    const OPJ_OFF_T moved = target - OPJ_OFF_T(s->position);
    s->position = OPJ_SIZE_T(target);
    return moved;
}

// A target outside the buffer is refused and leaves position unchanged. Seeking to exactly size is
// allowed; the next read then reports the end.
OPJ_BOOL seekStream(OPJ_OFF_T to, void *user) {
    auto *s = static_cast<MemoryStream *>(user);
    if (to < 0 || OPJ_SIZE_T(to) > s->size)
        return OPJ_FALSE;
    s->position = OPJ_SIZE_T(to);
    return OPJ_TRUE;
}

// Keeps the first message, because later ones tend to be consequences of it, and strips the
// trailing newlines so that the text fits inside an exception message.
void keepError(const char *message, void *user) {
    auto *text = static_cast<std::string *>(user);
    if (text->empty())
        *text = message;
    while (!text->empty() && text->back() == '\n')
        text->pop_back();
}

void ignore(const char *, void *) {}

struct CodecDeleter { void operator()(opj_codec_t *c) const { opj_destroy_codec(c); } };
struct StreamDeleter { void operator()(opj_stream_t *s) const { opj_stream_destroy(s); } };
struct ImageDeleter { void operator()(opj_image_t *i) const { opj_image_destroy(i); } };

} // namespace

// Both the announced and the decoded image are compared with the DICOM header. An empty allocate
// means the samples go into a PixelBuffer made here; otherwise the caller decides where they live.
DecodedSamples decodeJpeg2000(std::span<const std::uint8_t> frame, const PixelModule &module,
                              const SampleAllocator &allocate) {
    // A frame starting with these eight bytes is opened as a JP2 file; anything else, including a
    // shorter frame, is treated as a bare code stream.
    static const std::uint8_t jp2Signature[] = {0x00, 0x00, 0x00, 0x0C, 0x6A, 0x50, 0x20, 0x20};
    const bool jp2 = frame.size() >= 8 && std::equal(std::begin(jp2Signature), std::end(jp2Signature), frame.begin());
    std::unique_ptr<opj_codec_t, CodecDeleter> codec(opj_create_decompress(jp2 ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K));
    std::string error;
    opj_set_error_handler(codec.get(), keepError, &error);
    opj_set_warning_handler(codec.get(), ignore, nullptr);
    opj_set_info_handler(codec.get(), ignore, nullptr);
    opj_dparameters_t parameters;
    opj_set_default_decoder_parameters(&parameters);
    if (!opj_setup_decoder(codec.get(), &parameters))
        throw DecodeError("JPEG 2000 decoder cannot start");
    // A truncated code stream is an error, not a partly grey image.
    opj_decoder_set_strict_mode(codec.get(), OPJ_TRUE);

    MemoryStream source{frame.data(), frame.size(), 0};
    std::unique_ptr<opj_stream_t, StreamDeleter> stream(opj_stream_create(OPJ_J2K_STREAM_CHUNK_SIZE, OPJ_TRUE));
    // No free function is passed, since source lives on this stack frame. It is declared before
    // the stream holder and is therefore destroyed after it.
    opj_stream_set_user_data(stream.get(), &source, nullptr);
    opj_stream_set_user_data_length(stream.get(), frame.size());
    opj_stream_set_read_function(stream.get(), readStream);
    opj_stream_set_skip_function(stream.get(), skipStream);
    opj_stream_set_seek_function(stream.get(), seekStream);

    opj_image_t *raw = nullptr;
    if (!opj_read_header(stream.get(), codec.get(), &raw))
        throw DecodeError("JPEG 2000 header: " + (error.empty() ? std::string("unreadable") : error));
    std::unique_ptr<opj_image_t, ImageDeleter> image(raw);
    // A header that announces another size is refused before its samples are allocated: a damaged
    // one can ask for gigabytes.
    if (image->numcomps < 1 || !image->comps)
        throw DecodeError("JPEG 2000 image has no components");
    checkSize(int(image->comps[0].h), int(image->comps[0].w), int(image->numcomps), module);
    if (!opj_decode(codec.get(), stream.get(), image.get()) || !opj_end_decompress(codec.get(), stream.get()))
        throw DecodeError("JPEG 2000 data: " + (error.empty() ? std::string("cannot be decoded") : error));

    const int components = int(image->numcomps);
    if (components < 1)
        throw DecodeError("JPEG 2000 image has no components");
    const opj_image_comp_t &first = image->comps[0];
    // Checked again because decoding can change the components: applying a JP2 palette can turn
    // one component into three, which no longer fits a one-sample header.
    checkSize(int(first.h), int(first.w), components, module);
    for (int c = 0; c < components; ++c) {
        const opj_image_comp_t &comp = image->comps[c];
        // The copy loops use one pixel count and one pair of limits for all components, so a
        // subsampled or missing plane would be read out of bounds.
        if (comp.w != first.w || comp.h != first.h || comp.prec != first.prec || comp.sgnd != first.sgnd || !comp.data)
            throw DecodeError("JPEG 2000 components differ in size or precision");
    }
    const int precision = int(first.prec);
    if (precision < 1 || precision > 31)
        throw DecodeError("JPEG 2000 precision " + std::to_string(precision) + " is not supported");
    const bool isSignedStream = first.sgnd != 0;

    DecodedSamples out;
    out.precision = precision;
    out.isRgb = components == 3; // OpenJPEG undoes the component transform itself
    // The smallest type that holds the precision: 12 bits signed gives Int16, 20 bits unsigned
    // gives UInt32.
    const SampleType type = precision <= 8    ? (isSignedStream ? SampleType::Int8 : SampleType::UInt8)
                            : precision <= 16 ? (isSignedStream ? SampleType::Int16 : SampleType::UInt16)
                                              : (isSignedStream ? SampleType::Int32 : SampleType::UInt32);
    out.pixels = allocate ? allocate(type, module.rows, module.columns, components)
                          : PixelBuffer(type, module.rows, module.columns, components);
    const qsizetype pixels = qsizetype(module.rows) * module.columns;
    // Precision is at most 31 bits: both limits fit the codec's 32-bit samples.
    const OPJ_INT32 low = isSignedStream ? -OPJ_INT32(1u << (precision - 1)) : 0;
    // 12 bits give -2048..2047 signed or 0..4095 unsigned. The shift is unsigned because at
    // precision 31 the intermediate 2^31 does not fit a signed 32-bit integer.
    const OPJ_INT32 high = OPJ_INT32(isSignedStream ? (1u << (precision - 1)) - 1 : (1u << precision) - 1);
    // Lossy reconstruction can overshoot the nominal range. Clamping turns an 8-bit 260 into 255,
    // where a plain cast would wrap it to 4.
    visitSampleType(type, [&](auto sample) {
        using T = decltype(sample);
        T *dst = out.pixels.as<T>();
        if (components == 1) { // the common case, kept apart so that it vectorises
            const OPJ_INT32 *src = image->comps[0].data;
            for (qsizetype p = 0; p < pixels; ++p)
                dst[p] = T(std::clamp(src[p], low, high));
            return;
        }
        // OpenJPEG keeps one plane per component, the output is interleaved by pixel: with three
        // components, sample 1 of pixel 2 lands at index 7.
        for (int c = 0; c < components; ++c) {
            const OPJ_INT32 *src = image->comps[c].data;
            for (qsizetype p = 0; p < pixels; ++p)
                dst[p * components + c] = T(std::clamp(src[p], low, high));
        }
    });
    return out;
}

} // namespace tavorin::toolkit::codecs
