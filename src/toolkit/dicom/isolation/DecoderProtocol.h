#pragma once
// What the viewer and a decoder process say to each other over their socket pair
// (SOCK_SEQPACKET: one struct per message). Code streams and decoded samples travel through two
// anonymous shared-memory files per process, each kept mapped by both sides between frames; a
// file's descriptor rides along with the message that first uses it. The viewer copies the
// samples out of the decoder's region into the frame it keeps.
#include "toolkit/dicom/PixelData.h"

#include <cstddef>
#include <cstdint>

namespace tavorin::toolkit::isolation {

constexpr std::uint32_t protocolMagic = 0x54564433; // "TVD3"

// Output regions above this size are dropped after their frame by both sides (a 2,048 x 2,048
// 16-bit frame is 8 MiB), so that idle processes do not hold the largest frame seen.
constexpr std::size_t keptOutputBytes = std::size_t(8) << 20;

// The codecs that run in decoder processes: OpenJPEG; CharLS, which spins for seconds on some
// damaged streams; and DCMTK's JPEG-LS decoder (an older CharLS that sees only the streams the
// current one refuses, damaged ones among them).
enum class IsolatedCodec : std::uint32_t { Jpeg2000 = 1, JpegLsDcmtk = 2, JpegLs = 3 };

// Viewer to decoder: decode the first streamBytes of the code-stream region. The region comes
// attached to the first request and whenever the viewer replaces it; the decoder keeps it mapped.
struct DecodeRequest {
    std::uint32_t magic = protocolMagic;
    std::uint32_t codec = 0;
    std::int32_t rows = 0, columns = 0, samplesPerPixel = 0;
    std::int32_t bitsAllocated = 0, bitsStored = 0, highBit = 0, pixelRepresentation = 0;
    std::uint64_t streamBytes = 0;
};

// The request for a frame of `module`, and the module a decoder reads back from it.
DecodeRequest decodeRequest(IsolatedCodec codec, const PixelModule &module, std::uint64_t streamBytes);
PixelModule requestedModule(const DecodeRequest &request);

// What a reply says. A decoder sends one `Ready` reply when it starts, before it reads any
// request, so that the frame's deadline does not count the program's start.
enum class ReplyStatus : std::int32_t { Failed = 0, Decoded = 1, Refused = 2, Ready = 3 };

// Decoder to viewer: the samples at the start of the decoder's output region, or the decoder's
// error text (`Refused`: the codec refused the stream itself, a codecs::StreamRefused). The region
// comes attached whenever the decoder has replaced it (a larger frame, or after a frame larger
// than keptOutputBytes, whose region neither side keeps).
struct DecodeReply {
    std::uint32_t magic = protocolMagic;
    std::int32_t status = 0; // a ReplyStatus
    std::uint32_t sampleType = 0; // a SampleType
    std::int32_t rows = 0, columns = 0, samplesPerPixel = 0;
    std::int32_t precision = 0, isRgb = 0;
    std::uint64_t bytes = 0;
    char error[448] = {};
};

// One message with at most one descriptor; fd < 0 sends none. False when the peer is gone or the
// send failed (never raises SIGPIPE).
bool sendMessage(int socket, const void *message, std::size_t size, int fd);
// Reads one message of exactly `size` bytes; `fd` gets an attached descriptor (close-on-exec) or -1.
// Returns 1 on a message, 0 when the peer has closed, -1 on an error or a malformed message.
int receiveMessage(int socket, void *message, std::size_t size, int &fd);

// An anonymous shared-memory file of `bytes` (at least one byte is mapped), mapped read-write.
struct SharedRegion {
    int fd = -1;
    std::uint8_t *data = nullptr;
    std::size_t mapped = 0;
};
// Throws DecodeError when the system refuses.
SharedRegion createSharedRegion(std::size_t bytes, const char *name);
// Seals a received region against shrinking and maps `bytes` of it read-write; nullptr when the
// file cannot be sealed, is shorter or cannot be mapped.
std::uint8_t *mapSharedRegion(int fd, std::size_t bytes, std::size_t &mapped);
void unmapSharedRegion(std::uint8_t *data, std::size_t mapped);

} // namespace tavorin::toolkit::isolation
