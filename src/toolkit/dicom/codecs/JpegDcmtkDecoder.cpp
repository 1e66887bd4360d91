// DCMTK's IJG builds for what Debian's libjpeg-turbo cannot read: 12-bit lossy and lossless JPEG.
#include "toolkit/dicom/codecs/Codec.h"

#include <dcmtk/dcmjpeg/djcparam.h>
#include <dcmtk/dcmjpeg/djdijg12.h>
#include <dcmtk/dcmjpeg/djdijg16.h>
#include <dcmtk/dcmjpeg/djdijg8.h>

#include <memory>
#include <string>

namespace tavorin::toolkit::codecs {

// Everything is checked on the stream's own header before DCMTK sees a byte, so the output buffer,
// sized from `module`, also fits what the stream announces.
DecodedSamples decodeJpegDcmtk(std::span<const std::uint8_t> frame, const PixelModule &module) {
    const JpegFrameHeader header = readJpegFrameHeader(frame);
    checkSize(header.rows, header.columns, header.components, module);
    checkJpegScans(frame);
    if (header.precision < 2 || header.precision > 16)
        throw DecodeError("JPEG precision " + std::to_string(header.precision) + " is not valid");

    // With this setting the photometric interpretation, passed on as `ybr`, decides whether
    // three-component samples are converted from YCbCr, not the markers in the stream.
    const DJCodecParameter parameters(ECC_lossyYCbCr, EDC_photometricInterpretation, EUC_never, EPC_colorByPixel);
    const bool ybr = module.photometric.startsWith(QLatin1String("YBR"));
    std::unique_ptr<DJDecoder> decoder;
    // Each IJG build is compiled for one sample depth, so the smallest that holds the precision is
    // taken: 8 goes to the 8-bit build, 10 to the 12-bit one, 14 to the 16-bit one.
    if (header.precision <= 8)
        decoder = std::make_unique<DJDecompressIJG8Bit>(parameters, ybr);
    else if (header.precision <= 12)
        decoder = std::make_unique<DJDecompressIJG12Bit>(parameters, ybr);
    else
        decoder = std::make_unique<DJDecompressIJG16Bit>(parameters, ybr);

    DecodedSamples out;
    out.precision = header.precision;
    // The sample type follows the width the chosen build writes, so a 12-bit stream fills UInt16.
    out.pixels = PixelBuffer(decoder->bytesPerSample() == 1 ? SampleType::UInt8 : SampleType::UInt16, module.rows,
                             module.columns, module.samplesPerPixel);
    if (decoder->init().bad())
        throw DecodeError("JPEG decoder cannot start");
    // DCMTK reads but never writes the compressed buffer; its signature is not const.
    const OFCondition status = decoder->decode(const_cast<Uint8 *>(frame.data()), Uint32(frame.size()),
                                               out.pixels.data(), Uint32(out.pixels.byteCount()), OFFalse);
    if (status.bad())
        throw DecodeError(std::string("JPEG data: ") + status.text());
    // YBR input has been converted by now and other three-sample input was taken as RGB, so the
    // caller must not convert again.
    out.isRgb = module.samplesPerPixel == 3;
    return out;
}

} // namespace tavorin::toolkit::codecs
