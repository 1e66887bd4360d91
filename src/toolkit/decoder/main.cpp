// tavorin-decoder: one decoder process of the viewer's pool. It says it is ready on the socket on
// descriptor 3, then reads decode requests from it, answers each with the samples in shared
// memory or the codec's error, and ends when the viewer closes the socket or dies. An abort or
// crash inside a codec ends only this process, and so does the viewer's kill at a frame's
// deadline; the viewer fails that frame and starts another.
//
// --pause-on-empty-frame (tests): a request without a code stream makes it wait until killed, as a
// decoder stuck in the middle of a frame.
#include "toolkit/dicom/codecs/Codec.h"
#include "toolkit/dicom/isolation/DecoderProtocol.h"

#include <malloc.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

using namespace tavorin::toolkit;
using namespace tavorin::toolkit::isolation;

namespace {

constexpr int socketFd = 3;

DecodeReply failure(const std::string &message, ReplyStatus status = ReplyStatus::Failed) {
    DecodeReply reply;
    reply.status = std::int32_t(status);
    std::strncpy(reply.error, message.c_str(), sizeof reply.error - 1);
    return reply;
}

void closeRegion(SharedRegion &region) {
    unmapSharedRegion(region.data, region.mapped);
    if (region.fd >= 0)
        ::close(region.fd);
    region = {};
}

// Decodes one request from the code-stream region `stream` into the output region `output`, which
// is replaced (`renewed` set) when the frame does not fit.
DecodeReply serve(const DecodeRequest &request, const SharedRegion &stream, SharedRegion &output, bool &renewed) {
    if (request.streamBytes > stream.mapped || (request.streamBytes > 0 && !stream.data))
        return failure("code stream outside its region");
    const std::span<const std::uint8_t> frame(stream.data, std::size_t(request.streamBytes));

    const PixelModule module = requestedModule(request);

    // The codec writes its samples straight into memory the viewer will map.
    bool asked = false;
    const codecs::SampleAllocator intoShared = [&](SampleType type, int rows, int columns, int samples) {
        const std::size_t bytes = std::size_t(rows) * std::size_t(columns) * std::size_t(samples) * bytesPerSample(type);
        if (asked)
            throw DecodeError("decoder asked twice for output memory");
        asked = true;
        if (!output.data || bytes > output.mapped) {
            closeRegion(output);
            output = createSharedRegion(bytes, "tavorin-samples");
            renewed = true;
        }
        // The region outlives the buffer.
        return PixelBuffer::adopt(type, rows, columns, samples, output.data, [](std::uint8_t *) {});
    };
    try {
        codecs::DecodedSamples decoded;
        switch (IsolatedCodec(request.codec)) {
        case IsolatedCodec::Jpeg2000: decoded = codecs::decodeJpeg2000(frame, module, intoShared); break;
        case IsolatedCodec::JpegLsDcmtk: decoded = codecs::decodeJpegLsDcmtk(frame, module, intoShared); break;
        case IsolatedCodec::JpegLs: decoded = codecs::decodeJpegLs(frame, module, intoShared); break;
        default: return failure("unknown decoder " + std::to_string(request.codec));
        }
        if (decoded.pixels.data() != output.data)
            throw DecodeError("decoder gave samples outside shared memory");
        DecodeReply reply;
        reply.status = std::int32_t(ReplyStatus::Decoded);
        reply.sampleType = std::uint32_t(decoded.pixels.type());
        reply.rows = decoded.pixels.rows();
        reply.columns = decoded.pixels.columns();
        reply.samplesPerPixel = decoded.pixels.samplesPerPixel();
        reply.precision = decoded.precision;
        reply.isRgb = decoded.isRgb ? 1 : 0;
        reply.bytes = std::uint64_t(decoded.pixels.byteCount());
        return reply;
    } catch (const codecs::StreamRefused &e) {
        return failure(e.what(), ReplyStatus::Refused);
    } catch (const DecodeError &e) {
        return failure(e.what());
    } catch (const std::bad_alloc &) {
        return failure("out of memory");
    } catch (const std::exception &e) {
        return failure(e.what());
    }
}

} // namespace

int main(int argc, char **argv) {
    bool pauseOnEmpty = false;
    pid_t parent = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--pause-on-empty-frame") == 0)
            pauseOnEmpty = true;
        else if (std::strcmp(argv[i], "--parent") == 0 && i + 1 < argc)
            parent = pid_t(std::atol(argv[++i]));
    }
    // Ends when the viewer closes the socket or dies (the socket closes with it); no parent-death
    // signal, which would follow the viewer's thread that started it, not the viewer. Dumps no
    // core, holds no descriptor but its socket.
    if (parent > 0 && ::getppid() != parent)
        return 0;
    // A codec stuck in a frame never reads the socket again: this thread ends the process when
    // the viewer's end closes (the viewer died or gave up on it).
    std::thread([] {
        pollfd hangup{socketFd, 0, 0};
        while (::poll(&hangup, 1, -1) < 0 && errno == EINTR) {
        }
        ::_exit(0);
    }).detach();
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    ::close_range(socketFd + 1, ~0U, 0);
    // The codec's working memory stays mapped between frames: returning it to the system after
    // each frame and faulting it in again costs as much as decoding a small frame. It goes back
    // once the process has been idle for a while.
    ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 512 << 20);
    // Ready: the viewer's deadline for the first frame starts from here, not from the spawn.
    DecodeReply ready;
    ready.status = std::int32_t(ReplyStatus::Ready);
    if (!sendMessage(socketFd, &ready, sizeof ready, -1))
        return 0;
    bool trimmed = true;
    SharedRegion stream; // mapped for good, replaced when the viewer sends another
    SharedRegion output; // the samples of each frame; replaced when a frame does not fit

    for (;;) {
        pollfd ready{socketFd, POLLIN, 0};
        if (!trimmed && ::poll(&ready, 1, 2000) == 0) {
            ::malloc_trim(0);
            trimmed = true;
            continue;
        }
        trimmed = false;
        DecodeRequest request;
        int streamFd = -1;
        const int got = receiveMessage(socketFd, &request, sizeof request, streamFd);
        if (got <= 0 || request.magic != protocolMagic)
            return got == 0 ? 0 : 1;
        if (pauseOnEmpty && request.streamBytes == 0)
            for (;;)
                ::pause();
        if (streamFd >= 0) {
            unmapSharedRegion(stream.data, stream.mapped);
            struct stat info {};
            stream = {};
            if (::fstat(streamFd, &info) == 0 && info.st_size > 0)
                stream.data = mapSharedRegion(streamFd, std::size_t(info.st_size), stream.mapped);
            ::close(streamFd);
        }
        bool renewed = false;
        const DecodeReply reply = serve(request, stream, output, renewed);
        // A renewed region goes along with the first answer that uses it; the viewer maps it once.
        // One renewed on a failed frame waits for the next good one.
        const bool decoded = reply.status == std::int32_t(ReplyStatus::Decoded);
        if (renewed && !decoded)
            closeRegion(output);
        const bool sent = sendMessage(socketFd, &reply, sizeof reply, decoded && renewed ? output.fd : -1);
        if (output.mapped > keptOutputBytes)
            closeRegion(output);
        if (!sent)
            return 0;
    }
}
