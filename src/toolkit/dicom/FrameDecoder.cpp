/*
 * Decodes one frame of pixel data into an interleaved buffer of the image's natural sample type.
 * decodeFrame checks the frame number and picks the native or the encapsulated path. Each path
 * brings samples to their stored value and converts YBR to RGB where needed, changing the
 * photometric string it was handed so that the label follows the pixels. Palette images leave
 * decodeFrame as indices; paletteToRgb is a separate step. Errors travel as DecodeError, and
 * decodeFrame puts the frame number and transfer syntax in front of them.
 */
#include "toolkit/dicom/FrameDecoder.h"

#include "toolkit/dicom/codecs/Codec.h"
#include "toolkit/dicom/isolation/DecoderProcesses.h"

#include <QLoggingCategory>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

namespace tavorin::toolkit {

namespace {

Q_LOGGING_CATEGORY(lcDecode, "tavorin.toolkit.decode")

bool isYbr(const QString &photometric) {
    return photometric == QLatin1String("YBR_FULL") || photometric == QLatin1String("YBR_FULL_422");
}

// Clears the bits above Bits Stored (shifting down when High Bit is not Bits Stored - 1) and
// sign-extends signed values, in place.
template <typename T>
void fixStoredBits(T *values, qsizetype count, const PixelModule &m) {
    if constexpr (std::is_floating_point_v<T>) {
        return;
    } else {
        const int width = int(sizeof(T)) * 8;
        // With 12 bits stored and High Bit 15 in a 16-bit sample, the shift is 4: 0xABC0 becomes
        // 0xABC. With High Bit 11 it is 0 and only the mask and the sign matter.
        const int shift = m.highBit + 1 - m.bitsStored;
        if (m.bitsStored >= width && shift == 0)
            return;
        using U = std::make_unsigned_t<T>;
        // The full-width case is split off because shifting a 32-bit one by 32 is undefined.
        const U mask = m.bitsStored >= width ? U(~U(0)) : U((U(1) << m.bitsStored) - 1);
        const U signBit = U(U(1) << (m.bitsStored - 1));
        const bool sign = m.pixelRepresentation == 1;
        for (qsizetype i = 0; i < count; ++i) {
            // Shifting the unsigned form brings in zeros, not copies of a sign bit. For signed
            // 12-bit data, 0xABC has bit 0x800 set, so the bits above the mask are filled in:
            // 0xFABC, which is -1348.
            U v = U(U(values[i]) >> shift) & mask;
            if (sign && (v & signBit))
                v |= U(~mask);
            values[i] = T(v);
        }
    }
}

// Copies samples of any integer type into the natural type, keeping the low bits.
template <typename Out>
void convertSamples(const PixelView &in, Out *out) {
    visitSampleType(in.type, [&](auto sample) {
        using In = decltype(sample);
        const In *src = in.as<In>();
        const qsizetype n = in.sampleCount();
        for (qsizetype i = 0; i < n; ++i)
            out[i] = Out(src[i]);
    });
}

// YBR_FULL to RGB (PS3.3 C.7.6.3.1.2), in place, pixel-interleaved.
template <typename T>
void ybrToRgb(T *values, qsizetype pixels, int bits) {
    // For 8 bits, half is 128 and maximum 255. The shift is done in 64 bits so that a 32-bit depth
    // does not overflow.
    const double half = double(qint64(1) << (bits - 1));
    const double maximum = double((qint64(1) << bits) - 1);
    for (qsizetype p = 0; p < pixels; ++p) {
        T *px = values + p * 3;
        // All three inputs are copied out before px is overwritten. At 8 bits, Y 100, Cb 128 and
        // Cr 228 give 240, 29 and 100 after rounding.
        const double y = px[0], cb = double(px[1]) - half, cr = double(px[2]) - half;
        const double r = y + 1.402 * cr;
        const double g = y - 0.344136 * cb - 0.714136 * cr;
        const double b = y + 1.772 * cb;
        px[0] = T(std::clamp(std::round(r), 0.0, maximum));
        px[1] = T(std::clamp(std::round(g), 0.0, maximum));
        px[2] = T(std::clamp(std::round(b), 0.0, maximum));
    }
}

// The same on a whole integer buffer.
void ybrToRgb(PixelBuffer &pixels, int bits) {
    visitSampleType(pixels.type(), [&](auto sample) {
        using T = decltype(sample);
        if constexpr (!std::is_floating_point_v<T>)
            ybrToRgb(pixels.as<T>(), qsizetype(pixels.rows()) * pixels.columns(), bits);
    });
}

PixelBuffer decodeNative(const PixelData &data, int frame, QString &photometric) {
    const PixelModule &m = data.module();
    const SampleType type = naturalType(m);
    const std::span<const std::uint8_t> all = data.nativeBytes();
    PixelBuffer out(type, m.rows, m.columns, m.samplesPerPixel);
    const qsizetype samples = m.samplesPerFrame();

    if (m.bitsAllocated == 1) {
        // Frames follow one another bit by bit without padding, so a frame can start inside a
        // byte. With 9 samples per frame, frame 1 starts at bit 9, which is bit 1 of byte 1,
        // counted from the lowest bit. Each sample becomes a whole byte of 0 or 1.
        const qint64 firstBit = qint64(frame) * samples;
        for (qsizetype i = 0; i < samples; ++i) {
            const qint64 bit = firstBit + i;
            out.data()[i] = (all[size_t(bit / 8)] >> (bit % 8)) & 1;
        }
        return out;
    }

    const int sampleBytes = m.bitsAllocated / 8;
    if (m.subsampled422()) {
        // Two pixels share one Cb and one Cr: Y0 Y1 Cb Cr.
        const std::uint8_t *src = all.data() + qsizetype(frame) * m.nativeFrameBytes();
        const qsizetype pairs = qsizetype(m.rows) * m.columns / 2;
        visitSampleType(type, [&](auto sample) {
            using T = decltype(sample);
            if constexpr (!std::is_floating_point_v<T>) {
                T *dst = out.as<T>();
                for (qsizetype i = 0; i < pairs; ++i) {
                    // Four input samples become six: 10 20 30 40 turns into the pixels (10, 30,
                    // 40) and (20, 30, 40). The copy through memcpy avoids reading a T from an
                    // address that may not be aligned for it.
                    T in[4];
                    std::memcpy(in, src + i * 4 * sizeof(T), sizeof in);
                    T *o = dst + i * 6;
                    o[0] = in[0], o[1] = in[2], o[2] = in[3];
                    o[3] = in[1], o[4] = in[2], o[5] = in[3];
                }
                fixStoredBits(dst, samples, m);
            }
        });
        // Must follow fixStoredBits, since the conversion takes the samples as plain values of
        // Bits Stored bits.
        ybrToRgb(out, m.bitsStored);
        photometric = QStringLiteral("RGB");
        return out;
    }

    const qsizetype frameBytes = m.nativeFrameBytes();
    const std::uint8_t *src = all.data() + qsizetype(frame) * frameBytes;
    std::memcpy(out.data(), src, size_t(frameBytes));
    // Done on the copy in the output buffer, so the shared source bytes stay untouched. For 32-bit
    // samples, the bytes CC DD AA BB become AA BB CC DD. This must come before the steps below,
    // which read whole samples.
    if (data.nativeSwappedAsWords()) {
        std::uint8_t *b = out.data();
        if (sampleBytes == 1) // 8-bit samples in OW: undo the word swap
            for (qsizetype i = 0; i + 1 < frameBytes; i += 2)
                std::swap(b[i], b[i + 1]);
        else if (sampleBytes == 4) // 32-bit samples in OW: the two halves are in the wrong order
            for (qsizetype i = 0; i + 3 < frameBytes; i += 4)
                std::swap(b[i], b[i + 2]), std::swap(b[i + 1], b[i + 3]);
    }
    // Planes become pixels, which ybrToRgb needs. The second buffer is required because writing in
    // place would overwrite samples not yet read. With 4 pixels, channel 1 of pixel 1 moves from
    // sample 1 * 4 + 1 = 5 to sample 1 * 3 + 1 = 4.
    if (m.samplesPerPixel == 3 && m.planarConfiguration == 1) {
        PixelBuffer planar(type, m.rows, m.columns, 3);
        std::memcpy(planar.data(), out.data(), size_t(frameBytes));
        const qsizetype pixels = qsizetype(m.rows) * m.columns;
        for (qsizetype p = 0; p < pixels; ++p)
            for (int c = 0; c < 3; ++c)
                std::memcpy(out.data() + (p * 3 + c) * sampleBytes, planar.data() + (c * pixels + p) * sampleBytes,
                            size_t(sampleBytes));
    }
    // Bits above Bits Stored must be gone before the colour conversion, which would otherwise
    // count them as part of the value.
    visitSampleType(type, [&](auto sample) { fixStoredBits(out.as<decltype(sample)>(), samples, m); });
    if (m.samplesPerPixel == 3 && isYbr(m.photometric) && !isFloat(type)) {
        ybrToRgb(out, m.bitsStored);
        photometric = QStringLiteral("RGB");
    }
    return out;
}

PixelBuffer decodeEncapsulated(const PixelData &data, int frame, QString &photometric) {
    const PixelModule &m = data.module();
    // Handed to encodedFrame along with the frame number; it has to outlive the encoded span,
    // which may point into it, until the codec has returned.
    std::vector<std::uint8_t> scratch;
    const std::span<const std::uint8_t> encoded = data.encodedFrame(frame, scratch);
    codecs::DecodedSamples decoded;
    switch (data.syntax().codec) {
    case PixelCodec::JpegProcess1:
    case PixelCodec::JpegProcess2_4:
    case PixelCodec::JpegLossless: {
        const codecs::JpegFrameHeader header = codecs::readJpegFrameHeader(encoded);
        // The choice follows the stream's own header and not the transfer syntax: only 8-bit lossy
        // streams go to decodeJpegBaseline, while lossless ones and other precisions go to
        // decodeJpegDcmtk.
        decoded = header.precision == 8 && !header.lossless() ? codecs::decodeJpegBaseline(encoded, m)
                                                              : codecs::decodeJpegDcmtk(encoded, m);
        break;
    }
    case PixelCodec::JpegLs: decoded = decodeJpegLsFrame(encoded, m, frame); break;
    case PixelCodec::Jpeg2000:
    case PixelCodec::Htj2k: // OpenJPEG aborts on some damaged streams: decoded in a decoder process
        decoded = decodeIsolated(isolation::IsolatedCodec::Jpeg2000, encoded, m);
        break;
    case PixelCodec::Rle: decoded = codecs::decodeRle(encoded, m); break;
    case PixelCodec::Native: break;
    }
    const SampleType type = naturalType(m);
    if (isFloat(type))
        throw DecodeError("compressed float pixel data is not supported");
    // Taken before the buffer is moved away, because the sign repair further down still needs to
    // know what the codec delivered.
    const SampleType codecType = decoded.pixels.type();
    PixelBuffer out;
    if (bytesPerSample(codecType) == bytesPerSample(type)) {
        // Same width: the codec's buffer becomes the frame's, read with the natural signedness.
        out = std::move(decoded.pixels);
        // Changes how the bytes are read, not the bytes: an unsigned 0xFF becomes -1 when the
        // natural type is Int8.
        out.reinterpretAs(type);
    } else {
        // Different widths need a copy sample by sample. An 8-bit result for a 16-bit image is
        // widened, keeping its value when the target can hold it.
        out = PixelBuffer(type, m.rows, m.columns, m.samplesPerPixel);
        const PixelView in = decoded.pixels.view();
        visitSampleType(type, [&](auto sample) { convertSamples(in, out.as<decltype(sample)>()); });
    }
    visitSampleType(type, [&](auto sample) {
        using T = decltype(sample);
        // The smaller of Bits Stored and the codec's precision marks the sign bit, and High Bit is
        // set just below it so that nothing is shifted. With both at 12, 0x0FFF becomes -1.
        // Samples the codec already delivered as signed are left alone.
        T *values = out.as<T>();
        // Codec samples carry their own precision; signed data written as unsigned bits needs its
        // sign back from Bits Stored.
        if (m.pixelRepresentation == 1 && !isSigned(codecType))
            fixStoredBits(values, out.sampleCount(), PixelModule{.bitsStored = std::min(m.bitsStored, decoded.precision),
                                                                  .highBit = std::min(m.bitsStored, decoded.precision) - 1,
                                                                  .pixelRepresentation = 1});
    });
    if (m.samplesPerPixel == 3) {
        // The isRgb flag keeps a frame the codec has converted from being converted twice. The
        // scale comes from the codec's precision, as its samples do. Precision and isRgb stay
        // readable here even though decoded.pixels may have been moved from.
        if (!decoded.isRgb && isYbr(m.photometric))
            ybrToRgb(out, decoded.precision);
        photometric = QStringLiteral("RGB");
    }
    return out;
}

} // namespace

// Fixes the sample type that both decode paths produce. The float kinds are tested first, because
// 32 bits allocated would otherwise select an integer type. One-bit data is unsigned whatever
// Pixel Representation says, and an integer width outside 1, 8, 16 and 32 throws DecodeError.
SampleType naturalType(const PixelModule &m) {
    if (m.floatData == PixelModule::Float::Single)
        return SampleType::Float32;
    if (m.floatData == PixelModule::Float::Double)
        return SampleType::Float64;
    const bool sign = m.pixelRepresentation == 1;
    switch (m.bitsAllocated) {
    case 1:
    case 8: return sign && m.bitsAllocated == 8 ? SampleType::Int8 : SampleType::UInt8;
    case 16: return sign ? SampleType::Int16 : SampleType::UInt16;
    case 32: return sign ? SampleType::Int32 : SampleType::UInt32;
    default: throw DecodeError("Bits Allocated " + std::to_string(m.bitsAllocated) + " is not supported for integers");
    }
}

DecodedFrame decodeFrame(const PixelData &data, int frame) {
    const std::string where = "frame " + std::to_string(frame) + " (" + data.syntax().name + ")";
    if (frame < 0 || frame >= data.frameCount())
        throw DecodeError(where + ": the file has " + std::to_string(data.frameCount()) + " frames");
    DecodedFrame result;
    // Starts as the file's own value; the decoders overwrite it through the reference only when
    // they deliver RGB.
    result.photometric = data.module().photometric;
    try {
        result.pixels = data.syntax().encapsulated ? decodeEncapsulated(data, frame, result.photometric)
                                                   : decodeNative(data, frame, result.photometric);
    } catch (const DecodeError &e) {
        // Only DecodeError and bad_alloc are reworded here; an exception of another type passes
        // through unchanged.
        throw DecodeError(where + ": " + e.what());
    } catch (const std::bad_alloc &) {
        throw DecodeError(where + ": out of memory");
    }
    return result;
}

// Tries the CharLS decoder first and DCMTK's only when the first refuses the stream with
// StreamRefused. Other failures, which are not a verdict on the stream, go straight to the caller
// without a second attempt. The frame number serves only the log line.
codecs::DecodedSamples decodeJpegLsFrame(std::span<const std::uint8_t> encoded, const PixelModule &m, int frame) {
    try {
        // CharLS spins for seconds on some damaged streams: in a decoder process, under its deadline.
        return decodeIsolated(isolation::IsolatedCodec::JpegLs, encoded, m);
    } catch (const codecs::StreamRefused &refused) {
        codecs::DecodedSamples decoded;
        try {
            decoded = decodeIsolated(isolation::IsolatedCodec::JpegLsDcmtk, encoded, m);
        } catch (const DecodeError &e) {
            // Keeps both reasons, since the first refusal would otherwise be lost behind the
            // second.
            throw DecodeError(std::string(refused.what()) + " (DCMTK's decoder: " + e.what() + ")");
        }
        qCInfo(lcDecode).noquote() << "JPEG-LS frame" << frame << "decoded by DCMTK's JPEG-LS decoder; CharLS refused it:"
                                   << refused.what();
        return decoded;
    }
}

quint16 paletteEntry(const PaletteLut &lut, qint64 index) {
    // Indices outside the table take its nearest end. With firstMapped 100 and 256 entries, index
    // 50 reads entry 0 and index 400 reads entry 255. An entry that the table declares but its
    // data does not reach gives 0.
    const qint64 at = std::clamp<qint64>(index - lut.firstMapped, 0, lut.entries - 1);
    return at >= 0 && at < qint64(lut.data.size()) ? lut.data[size_t(at)] : 0;
}

PixelBuffer paletteToRgb(const PixelView &indices, const PixelModule &m) {
    // One table with more than 8 bits is enough to make all three channels 16-bit, as a buffer has
    // a single sample type.
    const bool wide = m.red.bits > 8 || m.green.bits > 8 || m.blue.bits > 8;
    PixelBuffer out(wide ? SampleType::UInt16 : SampleType::UInt8, indices.rows, indices.columns, 3);
    const PaletteLut *luts[3] = {&m.red, &m.green, &m.blue};
    const qsizetype n = qsizetype(indices.rows) * indices.columns;
    visitSampleType(indices.type, [&](auto sample) {
        using In = decltype(sample);
        const In *src = indices.as<In>();
        for (qsizetype p = 0; p < n; ++p) {
            for (int c = 0; c < 3; ++c) {
                // Widened to 64 bits with its sign, so a negative index stays negative when
                // firstMapped is subtracted.
                const quint16 v = paletteEntry(*luts[c], qint64(src[p]));
                if (wide)
                    out.as<quint16>()[p * 3 + c] = v;
                else
                    out.data()[p * 3 + c] = std::uint8_t(v);
            }
        }
    });
    return out;
}

} // namespace tavorin::toolkit
