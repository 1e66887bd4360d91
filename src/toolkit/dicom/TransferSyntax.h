#pragma once

#include <QString>

#include <optional>
#include <stdexcept>

namespace tavorin::toolkit {

// How a transfer syntax holds its pixels: which decoder family reads a frame.
enum class PixelCodec {
    Native,       // implicit/explicit little endian, explicit big endian, deflated
    JpegProcess1, // baseline 8-bit
    JpegProcess2_4, // extended 8/12-bit
    JpegLossless, // processes 14 and 14 SV1
    JpegLs,       // lossless and near-lossless
    Jpeg2000,     // lossless and lossy
    Htj2k,        // lossless, RPCL lossless, lossy
    Rle,
};

struct TransferSyntax {
    const char *uid;
    const char *name;
    PixelCodec codec;
    bool encapsulated;
};

// The transfer syntaxes whose pixels the toolkit decodes; none for any other UID.
std::optional<TransferSyntax> findTransferSyntax(const QString &uid);

// A frame that cannot be decoded: the message names the frame, the transfer syntax and the cause.
class DecodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace tavorin::toolkit
