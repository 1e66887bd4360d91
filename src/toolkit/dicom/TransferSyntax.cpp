/*
 * Maps a transfer syntax UID to its name, its decoder family and whether its pixels come in
 * fragments. PixelData::from rejects a file whose UID is not found, and uses the entry to choose
 * between the native and the encapsulated path.
 */
#include "toolkit/dicom/TransferSyntax.h"

#include <array>

namespace tavorin::toolkit {

namespace {

// A row here is enough for PixelData::from to accept the syntax, so add one only along with a
// decoder for its codec; startsCodeStream needs a case too if its streams open with a fixed
// marker. Deflated counts as native because the compression covers the data set, not the frames.
constexpr std::array kSyntaxes{
    TransferSyntax{"1.2.840.10008.1.2", "Implicit VR Little Endian", PixelCodec::Native, false},
    TransferSyntax{"1.2.840.10008.1.2.1", "Explicit VR Little Endian", PixelCodec::Native, false},
    TransferSyntax{"1.2.840.10008.1.2.1.99", "Deflated Explicit VR Little Endian", PixelCodec::Native, false},
    TransferSyntax{"1.2.840.10008.1.2.2", "Explicit VR Big Endian", PixelCodec::Native, false},
    TransferSyntax{"1.2.840.10008.1.2.4.50", "JPEG Baseline (Process 1)", PixelCodec::JpegProcess1, true},
    TransferSyntax{"1.2.840.10008.1.2.4.51", "JPEG Extended (Process 2 & 4)", PixelCodec::JpegProcess2_4, true},
    TransferSyntax{"1.2.840.10008.1.2.4.57", "JPEG Lossless (Process 14)", PixelCodec::JpegLossless, true},
    TransferSyntax{"1.2.840.10008.1.2.4.70", "JPEG Lossless SV1 (Process 14, Selection Value 1)", PixelCodec::JpegLossless, true},
    TransferSyntax{"1.2.840.10008.1.2.4.80", "JPEG-LS Lossless", PixelCodec::JpegLs, true},
    TransferSyntax{"1.2.840.10008.1.2.4.81", "JPEG-LS Near-Lossless", PixelCodec::JpegLs, true},
    TransferSyntax{"1.2.840.10008.1.2.4.90", "JPEG 2000 Lossless", PixelCodec::Jpeg2000, true},
    TransferSyntax{"1.2.840.10008.1.2.4.91", "JPEG 2000", PixelCodec::Jpeg2000, true},
    TransferSyntax{"1.2.840.10008.1.2.4.201", "HTJ2K Lossless", PixelCodec::Htj2k, true},
    TransferSyntax{"1.2.840.10008.1.2.4.202", "HTJ2K Lossless RPCL", PixelCodec::Htj2k, true},
    TransferSyntax{"1.2.840.10008.1.2.4.203", "HTJ2K", PixelCodec::Htj2k, true},
    TransferSyntax{"1.2.840.10008.1.2.5", "RLE Lossless", PixelCodec::Rle, true},
};

} // namespace

std::optional<TransferSyntax> findTransferSyntax(const QString &uid) {
    // The whole UID must match, so padding or a prefix finds nothing. The entry is returned as a
    // copy whose strings are literals and outlive it.
    for (const TransferSyntax &syntax : kSyntaxes)
        if (uid == QLatin1String(syntax.uid))
            return syntax;
    return std::nullopt;
}

} // namespace tavorin::toolkit
