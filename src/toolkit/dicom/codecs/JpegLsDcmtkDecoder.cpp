// DCMTK's JPEG-LS decoder, for streams that CharLS refuses and DCMTK's older copy of CharLS still
// reads: a fill byte between the scan data and the end-of-image marker, which some older encoders
// write to make the stream's length even.
#include "toolkit/dicom/codecs/Codec.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmjpls/djcodecd.h>
#include <dcmtk/dcmjpls/djcparam.h>

#include <dlfcn.h>

#include <cstring>
#include <limits>
#include <string>

namespace tavorin::toolkit::codecs {

namespace {

// DCMTK's copy of CharLS exports the same C function names as the system's CharLS, and whichever
// library the program loaded first serves both. The build links DCMTK's copy first (ours uses only
// CharLS's newer interface); in a program loaded the other way round DCMTK would call into a
// CharLS with other structures, so it is not used there.
bool dcmtkCharLsIsBound() {
    static const bool bound = [] {
        Dl_info info{};
        void *symbol = dlsym(RTLD_DEFAULT, "JpegLsDecode");
        return symbol && dladdr(symbol, &info) && info.dli_fname && std::strstr(info.dli_fname, "dcmtkcharls");
    }();
    return bound;
}

} // namespace

DecodedSamples decodeJpegLsDcmtk(std::span<const std::uint8_t> frame, const PixelModule &module,
                                 const SampleAllocator &allocate) {
    if (!dcmtkCharLsIsBound())
        throw DecodeError("DCMTK's JPEG-LS decoder is shadowed by another CharLS in this program");
    const JpegFrameHeader header = readJpegFrameHeader(frame);
    if (header.marker != 0xF7)
        throw DecodeError("no JPEG-LS start-of-frame marker");
    checkSize(header.rows, header.columns, header.components, module);
    if (header.precision < 2 || header.precision > 16)
        throw DecodeError("JPEG-LS precision " + std::to_string(header.precision) + " is not supported");
    if (frame.size() >= std::numeric_limits<Uint32>::max())
        throw DecodeError("JPEG-LS frame larger than 4 GiB");

    // DCMTK decodes from a pixel sequence and reads the frame's shape from the data set holding it.
    const int bits = header.precision <= 8 ? 8 : 16;
    DcmItem shape;
    shape.putAndInsertUint16(DCM_Rows, Uint16(header.rows));
    shape.putAndInsertUint16(DCM_Columns, Uint16(header.columns));
    shape.putAndInsertUint16(DCM_SamplesPerPixel, Uint16(header.components));
    shape.putAndInsertUint16(DCM_BitsAllocated, Uint16(bits));
    shape.putAndInsertUint16(DCM_BitsStored, Uint16(header.precision));
    shape.putAndInsertUint16(DCM_HighBit, Uint16(header.precision - 1));
    shape.putAndInsertString(DCM_PhotometricInterpretation, header.components == 3 ? "RGB" : "MONOCHROME2");
    DcmPixelSequence sequence(DCM_PixelSequenceTag);
    sequence.insert(new DcmPixelItem(DCM_PixelItemTag)); // the empty offset table
    auto *item = new DcmPixelItem(DCM_PixelItemTag);
    sequence.insert(item);
    if (item->putUint8Array(frame.data(), Uint32(frame.size())).bad())
        throw DecodeError("JPEG-LS frame cannot be copied for DCMTK");

    const SampleType type = bits == 8 ? SampleType::UInt8 : SampleType::UInt16;
    DecodedSamples out;
    out.precision = header.precision;
    out.pixels = allocate ? allocate(type, module.rows, module.columns, module.samplesPerPixel)
                          : PixelBuffer(type, module.rows, module.columns, module.samplesPerPixel);
    const DJLSCodecParameter parameters(EJLSUC_never, EJLSPC_colorByPixel, OFTrue /* no offset table */);
    const DJLSLosslessDecoder decoder; // lossless and near-lossless streams decode alike
    Uint32 firstItem = 1;
    OFString colourModel;
    const OFCondition status = decoder.decodeFrame(nullptr, &sequence, &parameters, &shape, 0, firstItem,
                                                   out.pixels.data(), Uint32(out.pixels.byteCount()), colourModel);
    if (status.bad())
        throw DecodeError(std::string("JPEG-LS (DCMTK): ") + status.text());
    return out; // samples as the stream holds them: YBR stays YBR for the caller to convert
}

} // namespace tavorin::toolkit::codecs
