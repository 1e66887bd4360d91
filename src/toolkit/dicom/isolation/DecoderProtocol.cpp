/*
 * Carries decode requests, replies and shared memory between two processes. A frame's description
 * is packed into a fixed-size struct and sent as one message, with a file descriptor attached when
 * the peer needs a new region. The creating side seals and maps the memory, and the receiving side
 * seals and checks the file again before mapping it. Creation failures throw DecodeError, while
 * messaging and mapping failures are reported through return values.
 */
#include "toolkit/dicom/isolation/DecoderProtocol.h"

#include "toolkit/dicom/TransferSyntax.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace tavorin::toolkit::isolation {

// The magic is left at the struct's default. streamBytes is the length of this frame's code
// stream, which may be less than the region holding it.
DecodeRequest decodeRequest(IsolatedCodec codec, const PixelModule &module, std::uint64_t streamBytes) {
    DecodeRequest request;
    request.codec = std::uint32_t(codec);
    request.rows = module.rows;
    request.columns = module.columns;
    request.samplesPerPixel = module.samplesPerPixel;
    request.bitsAllocated = module.bitsAllocated;
    request.bitsStored = module.bitsStored;
    request.highBit = module.highBit;
    request.pixelRepresentation = module.pixelRepresentation;
    request.streamBytes = streamBytes;
    return request;
}

// Must mirror decodeRequest field for field: a PixelModule member not carried in the request keeps
// its default here.
PixelModule requestedModule(const DecodeRequest &request) {
    PixelModule module;
    module.rows = request.rows;
    module.columns = request.columns;
    module.samplesPerPixel = request.samplesPerPixel;
    module.bitsAllocated = request.bitsAllocated;
    module.bitsStored = request.bitsStored;
    module.highBit = request.highBit;
    module.pixelRepresentation = request.pixelRepresentation;
    return module;
}

bool sendMessage(int socket, const void *message, std::size_t size, int fd) {
    iovec part{const_cast<void *>(message), size};
    msghdr header{};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    // The buffer is aligned for cmsghdr because the CMSG macros access it through that type.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (fd >= 0) {
        header.msg_control = control;
        header.msg_controllen = sizeof(control);
        cmsghdr *c = CMSG_FIRSTHDR(&header);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        // CMSG_LEN leaves out the trailing padding that CMSG_SPACE counts: with a 16-byte header
        // and a 4-byte int, 20 against 24.
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
    }
    ssize_t sent;
    do
        sent = ::sendmsg(socket, &header, MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    return sent == ssize_t(size);
}

int receiveMessage(int socket, void *message, std::size_t size, int &fd) {
    // Set first, so that the caller sees -1 on every path that delivers no descriptor.
    fd = -1;
    iovec part{message, size};
    msghdr header{};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    header.msg_control = control;
    header.msg_controllen = sizeof(control);
    ssize_t got;
    do
        got = ::recvmsg(socket, &header, MSG_CMSG_CLOEXEC);
    while (got < 0 && errno == EINTR);
    if (got <= 0)
        return got == 0 ? 0 : -1;
    // Descriptors are collected before the size check, because the kernel has already installed
    // them here and a rejected message must still have its descriptor closed.
    for (cmsghdr *c = CMSG_FIRSTHDR(&header); c; c = CMSG_NXTHDR(&header, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len == CMSG_LEN(sizeof(int)))
            std::memcpy(&fd, CMSG_DATA(c), sizeof(int));
    }
    // A longer message also yields exactly `size` bytes, so only MSG_TRUNC reveals it. After a
    // return of 1 the caller owns fd.
    if (got != ssize_t(size) || (header.msg_flags & (MSG_TRUNC | MSG_CTRUNC))) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
        return -1;
    }
    return 1;
}

SharedRegion createSharedRegion(std::size_t bytes, const char *name) {
    SharedRegion region;
    region.fd = ::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (region.fd < 0)
        throw DecodeError(std::string("no shared memory for the decoder: ") + std::strerror(errno));
    // mmap rejects a length of zero, so an empty region still gets one byte.
    region.mapped = bytes ? bytes : 1;
    if (::ftruncate(region.fd, off_t(region.mapped)) != 0) {
        // Saved before close, which may overwrite errno.
        const int error = errno;
        ::close(region.fd);
        throw DecodeError(std::string("no shared memory for the decoder: ") + std::strerror(error));
    }
    // Sealed before anyone else sees it: a peer that cut the file short would fault this process.
    if (::fcntl(region.fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW) != 0) {
        const int error = errno;
        ::close(region.fd);
        throw DecodeError(std::string("no shared memory for the decoder: ") + std::strerror(error));
    }
    void *p = ::mmap(nullptr, region.mapped, PROT_READ | PROT_WRITE, MAP_SHARED, region.fd, 0);
    if (p == MAP_FAILED) {
        const int error = errno;
        ::close(region.fd);
        throw DecodeError(std::string("no shared memory for the decoder: ") + std::strerror(error));
    }
    // The pages are made present and writable now: the writer fills them next, and MAP_POPULATE
    // maps a shared file's pages read-only, so each first write would fault. Memory that is not
    // there fails here, not as a signal in the middle of a write.
    if (::madvise(p, region.mapped, MADV_POPULATE_WRITE) != 0) {
        const int error = errno;
        if (error == EINVAL) { // kernels before 5.14
            const long page = ::sysconf(_SC_PAGESIZE);
            // One write per page is enough: 10,000 bytes with 4,096-byte pages touch offsets 0,
            // 4096 and 8192. The new file already reads as zeros, so its contents stay the same,
            // and volatile keeps the stores from being optimised away.
            for (std::size_t at = 0; at < region.mapped; at += std::size_t(page))
                static_cast<volatile std::uint8_t *>(p)[at] = 0;
        } else {
            ::munmap(p, region.mapped);
            ::close(region.fd);
            throw DecodeError(std::string("no shared memory for the decoder: ") + std::strerror(error));
        }
    }
    region.data = static_cast<std::uint8_t *>(p);
    return region;
}

// The descriptor stays open and remains the caller's on success and failure alike; the mapping
// does not depend on it afterwards.
std::uint8_t *mapSharedRegion(int fd, std::size_t bytes, std::size_t &mapped) {
    struct stat info {};
    mapped = bytes ? bytes : 1;
    // Sealed against shrinking first: a file cut short under the mapping would fault the viewer.
    if (::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK) != 0)
        return nullptr;
    // Checked after sealing, so the size cannot drop between this test and the mapping.
    if (::fstat(fd, &info) != 0 || info.st_size < 0 || std::size_t(info.st_size) < mapped)
        return nullptr;
    void *p = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, 0);
    return p == MAP_FAILED ? nullptr : static_cast<std::uint8_t *>(p);
}

// Takes the length reported in `mapped`, not the requested bytes, which differ for an empty
// region. Null is accepted, so a failed mapping can be passed in.
void unmapSharedRegion(std::uint8_t *data, std::size_t mapped) {
    if (data)
        ::munmap(data, mapped);
}

} // namespace tavorin::toolkit::isolation
