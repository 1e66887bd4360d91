#include "toolkit/dicom/isolation/DecoderProcesses.h"

#include <QFileInfo>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#if defined(__linux__)
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fcntl.h>

extern char **environ;
#endif

namespace tavorin::toolkit {

using namespace isolation;

namespace {

// Resets the region after unmapping and closing it, so the old mapping and descriptor cannot be
// used again.
[[maybe_unused]] void closeRegion(SharedRegion &region) {
    unmapSharedRegion(region.data, region.mapped);
    if (region.fd >= 0)
        ::close(region.fd);
    region = {};
}

codecs::DecodedSamples decodeInProcess(IsolatedCodec codec, std::span<const std::uint8_t> frame,
                                       const PixelModule &module) {
    switch (codec) {
    case IsolatedCodec::Jpeg2000: return codecs::decodeJpeg2000(frame, module);
    case IsolatedCodec::JpegLsDcmtk: return codecs::decodeJpegLsDcmtk(frame, module);
    case IsolatedCodec::JpegLs: return codecs::decodeJpegLs(frame, module);
    }
    throw DecodeError("unknown decoder");
}

QString defaultProgram() {
    const QString fromEnvironment = qEnvironmentVariable("TAVORIN_DECODER");
    if (!fromEnvironment.isEmpty())
        return fromEnvironment;
    const QFileInfo self(QStringLiteral("/proc/self/exe"));
    const QString beside = QFileInfo(self.canonicalFilePath()).absolutePath() + QStringLiteral("/tavorin-decoder");
    if (QFileInfo(beside).isExecutable())
        return beside;
#ifdef TAVORIN_DECODER_BUILD_PATH
    return QStringLiteral(TAVORIN_DECODER_BUILD_PATH);
#else
    return beside;
#endif
}

#if defined(__linux__)
// How long a new decoder process may take to say it is ready (loading its libraries on a loaded
// machine): a frame's deadline starts after that.
constexpr std::chrono::seconds startupAllowance{30};
// How long a process that has closed its end may take to exit before it is killed.
constexpr std::chrono::milliseconds exitGrace{500};

// Waits until `socket` has something to read (or its peer has gone); false at `until`.
bool waitReadable(int socket, std::chrono::steady_clock::time_point until) {
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd ready{socket, POLLIN, 0};
        const int polled = ::poll(&ready, 1, int(std::clamp<long long>(left.count(), 0, 0x7fffffff)));
        if (polled > 0)
            return true;
        if (polled == 0 && std::chrono::steady_clock::now() >= until)
            return false;
        if (polled < 0 && errno != EINTR)
            return true; // the receive that follows reports it
    }
}

// The processor time `pid` has used so far (user and system), from /proc; nullopt when it cannot
// be read (the process is gone, and the receive that follows says how).
std::optional<std::chrono::milliseconds> processorTime(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    char text[1024];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0)
        return std::nullopt;
    text[n] = '\0';
    // The name in parentheses may hold anything: the fields start after its last ')'. utime and
    // stime are the 12th and 13th fields after it.
    const char *at = std::strrchr(text, ')');
    if (!at)
        return std::nullopt;
    unsigned long long utime = 0, stime = 0;
    if (std::sscanf(at + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2)
        return std::nullopt;
    static const long ticks = ::sysconf(_SC_CLK_TCK);
    return std::chrono::milliseconds((long long)((utime + stime) * 1000ULL / (unsigned long long)(ticks > 0 ? ticks : 100)));
}

// How a frame's wait for its answer ended.
enum class Wait { Answered, OverProcessorTime, OverClock };

// Waits until `socket` has something to read, while the decoder `pid` has used less than
// `processorLimit` of processor time since the wait began and less than `clockLimit` has passed.
Wait waitForAnswer(int socket, pid_t pid, std::chrono::milliseconds processorLimit, std::chrono::milliseconds clockLimit) {
    const auto began = std::chrono::steady_clock::now();
    const auto until = began + clockLimit;
    const std::optional<std::chrono::milliseconds> start = processorTime(pid);
    // Looked at every 50 ms: a sound frame's answer ends the wait at once, and a spinning decoder
    // is stopped within that of its limit.
    constexpr std::chrono::milliseconds slice{50};
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= until)
            return Wait::OverClock;
        if (waitReadable(socket, std::min(until, now + slice)))
            return Wait::Answered;
        // A decoder that is gone has closed its end, which ends the wait above. Where /proc is
        // hidden (a sandbox), the clock stands in for the processor time: the receive that
        // follows blocks, so the wait must not end without an answer.
        const std::optional<std::chrono::milliseconds> used = processorTime(pid);
        const std::chrono::milliseconds spent =
            start && used ? *used - *start
                          : std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
        if (spent >= processorLimit)
            return Wait::OverProcessorTime;
    }
}

std::string describe(std::chrono::milliseconds time) {
    const long long ms = time.count();
    if (ms < 1000)
        return std::to_string(ms) + " ms";
    if (ms % 1000 == 0)
        return std::to_string(ms / 1000) + " s";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", double(ms) / 1000.0);
    return text;
}
#endif

} // namespace

std::chrono::milliseconds FrameDeadline::forFrame(std::uint64_t sampleBytes, std::uint64_t streamBytes) const {
    const std::uint64_t bytes = std::max(sampleBytes, streamBytes);
    const long double extra = (long double)(perMebibyte.count()) * (long double)(bytes) / (1 << 20);
    // Past a poll's range (24 days) is no deadline at all.
    return std::chrono::milliseconds(
        (long long)(std::min<long double>((long double)(floor.count()) + extra, 0x7fffffff)));
}

std::chrono::milliseconds FrameDeadline::onTheClock(std::chrono::milliseconds processorTime) const {
    const long double scaled = (long double)(processorTime.count()) * (long double)(std::max(clockFactor, 1));
    return std::chrono::milliseconds(
        (long long)(std::min<long double>(std::max<long double>(scaled, (long double)(clockFloor.count())), 0x7fffffff)));
}

// The mode is read once per frame; a later setIsolated affects only later calls.
codecs::DecodedSamples decodeIsolated(IsolatedCodec codec, std::span<const std::uint8_t> frame,
                                      const PixelModule &module) {
    DecoderProcesses &pool = DecoderProcesses::shared();
    return pool.isolated() ? pool.decode(codec, frame, module) : decodeInProcess(codec, frame, module);
}

DecoderProcesses &DecoderProcesses::shared() {
    static auto *pool = new DecoderProcesses; // lives for the run: decode workers may use it at exit
    return *pool;
}

// Starts nothing: the first acquire launches the processes.
DecoderProcesses::DecoderProcesses() : m_program(defaultProgram()) {
#if !defined(__linux__)
    m_isolated = false;
#endif
}

// Turning isolation off leaves running processes alive; new frames merely bypass them.
void DecoderProcesses::setIsolated(bool isolated) {
    std::lock_guard lock(m_mutex);
#if defined(__linux__)
    m_isolated = isolated;
#else
    Q_UNUSED(isolated);
#endif
}

bool DecoderProcesses::isolated() const {
    std::lock_guard lock(m_mutex);
    return m_isolated;
}

int DecoderProcesses::size() const {
    std::lock_guard lock(m_mutex);
    return m_size;
}

// Counts processes not yet reaped, so one that has crashed is included until it is stopped or
// replaced.
int DecoderProcesses::running() const {
    std::lock_guard lock(m_mutex);
    return int(std::count_if(m_processes.begin(), m_processes.end(), [](const auto &p) { return p->pid > 0; }));
}

// A snapshot: a listed process may be gone as soon as the lock is released.
std::vector<pid_t> DecoderProcesses::processes(bool busyOnly) const {
    std::lock_guard lock(m_mutex);
    std::vector<pid_t> out;
    for (const auto &p : m_processes)
        if ((p->busy || !busyOnly) && p->pid > 0)
            out.push_back(p->pid);
    return out;
}

// An empty path restores the default. Idle processes restart at once, while a busy one keeps the
// program it was started with until it is replaced, since stopping it would break the frame in
// flight.
void DecoderProcesses::setProgram(const QString &path, const QStringList &arguments) {
    std::lock_guard lock(m_mutex);
    m_program = path.isEmpty() ? defaultProgram() : path;
    m_arguments = arguments;
#if defined(__linux__)
    for (auto &p : m_processes) {
        if (p->busy || p->pid <= 0)
            continue;
        stop(*p);
        try {
            start(*p);
        } catch (const DecodeError &) {
            // started again when a frame needs it
        }
    }
#endif
}

QString DecoderProcesses::program() const {
    std::lock_guard lock(m_mutex);
    return m_program;
}

void DecoderProcesses::setFrameDeadline(FrameDeadline deadline) {
    std::lock_guard lock(m_mutex);
    m_deadline = deadline;
}

FrameDeadline DecoderProcesses::frameDeadline() const {
    std::lock_guard lock(m_mutex);
    return m_deadline;
}

#if defined(__linux__)

// Growing revives retiring processes, then adds new ones; shrinking removes idle ones, then marks
// busy ones to leave after their frame. With 3 busy and 1 idle, setSize(2) removes the idle one
// and retires one busy one.
void DecoderProcesses::setSize(int size) {
    std::lock_guard lock(m_mutex);
    m_size = std::max(1, size);
    // Only processes not retiring count; growing takes retiring ones back first.
    int active = int(std::count_if(m_processes.begin(), m_processes.end(), [](const auto &p) { return !p->retired; }));
    for (auto &p : m_processes) {
        if (active < m_size && p->retired) {
            p->retired = false;
            ++active;
        }
    }
    while (active < m_size) {
        m_processes.push_back(std::make_unique<Process>());
        ++active;
        // Before the first frame only empty slots are added; acquire starts them.
        if (m_started) {
            try {
                start(*m_processes.back());
            } catch (const DecodeError &) {
                // started again when a frame needs it
            }
        }
    }
    // Walks backwards. erase returns the element after the removed one, so the decrement at the
    // top of the loop reaches the one before it.
    for (auto it = m_processes.end(); active > m_size && it != m_processes.begin();) {
        --it;
        if (!(*it)->busy && !(*it)->retired) {
            stop(**it);
            closeRegion((*it)->stream);
            it = m_processes.erase(it);
            --active;
        }
    }
    // Removing idle processes was not enough, so busy ones are marked and release ends them.
    for (auto &p : m_processes) {
        if (active > m_size && p->busy && !p->retired) {
            p->retired = true;
            --active;
        }
    }
    m_free.notify_all();
}

void DecoderProcesses::start(Process &process) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
        throw DecodeError(std::string("decoder process cannot start: ") + std::strerror(errno));
    int childEnd = pair[1];
    if (childEnd == 3) { // dup2 onto itself would keep close-on-exec
        childEnd = ::fcntl(pair[1], F_DUPFD_CLOEXEC, 10);
        ::close(pair[1]);
    }
    const std::string program = m_program.toStdString();
    const std::string parent = std::to_string(::getpid());
    std::vector<std::string> strings{program, "--parent", parent};
    for (const QString &a : m_arguments)
        strings.push_back(a.toStdString());
    std::vector<char *> argv;
    for (std::string &s : strings)
        argv.push_back(s.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, childEnd, 3);
    posix_spawnattr_t attributes;
    ::posix_spawnattr_init(&attributes);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    ::posix_spawnattr_setsigmask(&attributes, &none);
    ::posix_spawnattr_setsigdefault(&attributes, &all);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    const int error = childEnd < 0 ? errno : ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    if (childEnd >= 0)
        ::close(childEnd);
    if (error != 0) {
        ::close(pair[0]);
        throw DecodeError("decoder process " + program + " cannot start: " + std::strerror(error));
    }
    process.pid = pid;
    process.socket = pair[0];
    process.streamShared = false;
    process.ready = false;
}

std::string DecoderProcesses::stop(Process &process, std::chrono::milliseconds grace) {
    std::string how = "ended";
    if (process.socket >= 0)
        ::close(process.socket);
    if (process.pid > 0) {
        int status = 0;
        pid_t reaped = 0;
        for (const auto until = std::chrono::steady_clock::now() + grace;;) {
            reaped = ::waitpid(process.pid, &status, WNOHANG);
            if (reaped != 0 && !(reaped < 0 && errno == EINTR))
                break;
            if (std::chrono::steady_clock::now() >= until)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (reaped != process.pid) {
            ::kill(process.pid, SIGKILL);
            do
                reaped = ::waitpid(process.pid, &status, 0);
            while (reaped < 0 && errno == EINTR);
        }
        if (reaped == process.pid && WIFSIGNALED(status))
            how = "killed by signal " + std::to_string(WTERMSIG(status)) + " (" + ::strsignal(WTERMSIG(status)) + ")";
        else if (reaped == process.pid && WIFEXITED(status))
            how = "exited with status " + std::to_string(WEXITSTATUS(status));
    }
    process.pid = 0;
    process.socket = -1;
    closeRegion(process.samples); // its successor makes its own
    return how;
}

// Blocks until a process is free and returns it started and marked busy. The caller owns it until
// release.
DecoderProcesses::Process *DecoderProcesses::acquire() {
    std::unique_lock lock(m_mutex);
    if (!m_started) {
        m_started = true;
        // An earlier setSize may have created some of the slots already.
        while (int(m_processes.size()) < m_size)
            m_processes.push_back(std::make_unique<Process>());
        for (auto &p : m_processes) {
            try {
                start(*p);
            } catch (const DecodeError &) {
                break; // the caller's own start below reports it
            }
        }
    }
    Process *free = nullptr;
    // The predicate also stores its find in free. The lock is held from there until busy is set,
    // so two threads cannot take the same process.
    m_free.wait(lock, [&] {
        for (auto &p : m_processes)
            if (!p->busy && !p->retired)
                return (free = p.get()) != nullptr;
        return false;
    });
    free->busy = true;
    // An earlier start failed, so it is tried again for this frame.
    if (free->pid <= 0) {
        try {
            start(*free);
        } catch (...) {
            // Without this the slot would stay busy for good and a waiting thread might never
            // wake.
            free->busy = false;
            m_free.notify_one();
            throw;
        }
    }
    return free;
}

// A retired process ends here and its Process object is destroyed, so the pointer must not be used
// afterwards.
void DecoderProcesses::release(Process *process) {
    std::lock_guard lock(m_mutex);
    process->busy = false;
    if (process->retired) {
        stop(*process);
        closeRegion(process->stream);
        std::erase_if(m_processes, [process](const auto &p) { return p.get() == process; });
    }
    m_free.notify_one();
}

std::string DecoderProcesses::replace(Process *process, std::chrono::milliseconds grace) {
    std::lock_guard lock(m_mutex);
    // One that never said it was ready may be no decoder of this version at all: its successor
    // starts when a frame needs it, not now, so a program that cannot run leaves no exited
    // process behind.
    const bool wasReady = process->ready;
    const std::string how = stop(*process, grace);
    if (!process->retired && wasReady) {
        try {
            start(*process);
        } catch (const DecodeError &) {
            // started again when a frame needs it
        }
    }
    return how;
}

codecs::DecodedSamples DecoderProcesses::decode(IsolatedCodec codec, std::span<const std::uint8_t> frame,
                                                const PixelModule &module) {
    const std::uint64_t sampleBytes = std::uint64_t(std::max(module.rows, 0)) * std::uint64_t(std::max(module.columns, 0)) *
                                      std::uint64_t(std::max(module.samplesPerPixel, 1)) *
                                      std::uint64_t(std::max((module.bitsAllocated + 7) / 8, 1));
    const std::chrono::milliseconds deadline = frameDeadline().forFrame(sampleBytes, frame.size());
    Process *process = acquire();
    struct Releaser {
        DecoderProcesses *pool;
        Process *process;
        ~Releaser() { pool->release(process); }
    } releaser{this, process};

    // The code stream goes into the process's own region, which both keep mapped between frames.
    if (frame.size() > process->stream.mapped || process->stream.fd < 0) {
        closeRegion(process->stream);
        process->stream = createSharedRegion(std::max<std::size_t>(frame.size(), 1 << 20), "tavorin-code-stream");
        process->streamShared = false;
    }
    if (!frame.empty())
        std::memcpy(process->stream.data, frame.data(), frame.size());

    const DecodeRequest request = decodeRequest(codec, module, frame.size());
    // The region's descriptor goes along only when the process has not mapped it yet.
    const auto send = [&] {
        const bool sent = sendMessage(process->socket, &request, sizeof request,
                                      process->streamShared ? -1 : process->stream.fd);
        process->streamShared = process->streamShared || sent;
        return sent;
    };
    if (!send()) {
        // It died while idle, before this frame: a fresh process takes the frame.
        replace(process);
        if (process->pid <= 0) {
            std::lock_guard lock(m_mutex);
            start(*process); // throws why it cannot
        }
        // The fresh one is gone before its first request too: it ended before it was ready.
        if (!send())
            throw DecodeError("decoder process " + program().toStdString() + " ended before it was ready (" +
                              replace(process, exitGrace) + ")");
    }

    DecodeReply reply;
    int fd = -1;
    // Reads the next reply: 1, 0 when the process has closed its end (a reset when it ended with
    // the request unread), -1 when it says nonsense.
    const auto receive = [&] {
        errno = 0;
        const int received = receiveMessage(process->socket, &reply, sizeof reply, fd);
        const bool reset = received < 0 && errno == ECONNRESET;
        if (received > 0 && reply.magic == protocolMagic)
            return 1;
        if (fd >= 0)
            ::close(fd);
        fd = -1;
        return received == 0 || reset ? 0 : -1;
    };
    // How a process that closed its end ended: it is on its way out, and its own exit says more
    // than the kill that would overtake it.
    const auto ended = [&](int received) { return replace(process, received == 0 ? exitGrace : std::chrono::milliseconds(0)); };
    // A new process first says it is ready (its request waits in the socket meanwhile). One that
    // ends or says anything else first is no decoder of this version, or cannot run: the error
    // names the program, not the frame.
    if (!process->ready) {
        const std::string name = "decoder process " + program().toStdString();
        if (!waitReadable(process->socket, std::chrono::steady_clock::now() + startupAllowance)) {
            replace(process);
            throw DecodeError(name + " was not ready in " + describe(startupAllowance));
        }
        const int received = receive();
        if (received == 0)
            throw DecodeError(name + " ended before it was ready (" + ended(received) + ")");
        if (received < 0 || reply.status != std::int32_t(ReplyStatus::Ready) || fd >= 0) {
            if (fd >= 0)
                ::close(fd);
            replace(process);
            throw DecodeError(name + " did not say it was ready");
        }
        process->ready = true;
    }
    // The deadline: a stuck decode ends here, with its process.
    const std::chrono::milliseconds clock = frameDeadline().onTheClock(deadline);
    switch (waitForAnswer(process->socket, process->pid, deadline, clock)) {
    case Wait::Answered:
        break;
    case Wait::OverProcessorTime:
        replace(process);
        throw DecodeError("decoder stopped on this frame (no answer in " + describe(deadline) + " of processor time)");
    case Wait::OverClock:
        replace(process);
        throw DecodeError("decoder stopped on this frame (no answer in " + describe(clock) + ")");
    }
    if (const int received = receive(); received <= 0)
        throw DecodeError("decoder stopped on this frame (" + ended(received) + ")");
    struct FdHolder {
        int fd;
        ~FdHolder() {
            if (fd >= 0)
                ::close(fd);
        }
    } fdHolder{fd};
    // A refused answer leaves the two sides' output regions out of step: the process is replaced.
    const auto refuse = [&](const char *why) {
        replace(process);
        return DecodeError(why);
    };
    if (reply.status != std::int32_t(ReplyStatus::Decoded)) {
        const bool failed = reply.status == std::int32_t(ReplyStatus::Failed);
        const bool refused = reply.status == std::int32_t(ReplyStatus::Refused);
        if (fd >= 0 || !(failed || refused)) // a failed frame comes without samples
            throw refuse("decoder process gave a malformed answer");
        const std::string error(reply.error, strnlen(reply.error, sizeof reply.error));
        if (refused)
            throw codecs::StreamRefused(error);
        throw DecodeError(error);
    }

    // The answer comes from another process: trust nothing about its size.
    const bool knownType = reply.sampleType <= std::uint32_t(SampleType::Float64);
    const SampleType type = SampleType(reply.sampleType);
    if (!knownType || isFloat(type) || reply.rows != module.rows || reply.columns != module.columns ||
        reply.samplesPerPixel != module.samplesPerPixel || reply.precision < 1 ||
        reply.precision > bytesPerSample(type) * 8 || (reply.isRgb && reply.samplesPerPixel != 3) ||
        reply.bytes != std::uint64_t(reply.rows) * std::uint64_t(reply.columns) * std::uint64_t(reply.samplesPerPixel) *
                           std::uint64_t(bytesPerSample(type)))
        throw refuse("decoder process gave a malformed answer");
    // A new output region comes attached; else the samples are in the one mapped before. Only the
    // frame's bytes are mapped: the region's size is the decoder's to choose.
    if (fd >= 0) {
        closeRegion(process->samples);
        std::size_t mapped = 0;
        std::uint8_t *data = mapSharedRegion(fd, std::size_t(reply.bytes), mapped);
        if (!data)
            throw refuse("decoder process gave samples that cannot be mapped");
        process->samples.data = data;
        process->samples.mapped = mapped;
    }
    if (!process->samples.data || reply.bytes > process->samples.mapped)
        throw refuse("decoder process gave a malformed answer");
    // Copied out, so that both processes keep their mappings: a mapping made per frame costs more
    // than the copy (each page of it faults in again, in both processes).
    codecs::DecodedSamples out;
    out.pixels = PixelBuffer(type, reply.rows, reply.columns, reply.samplesPerPixel);
    std::memcpy(out.pixels.data(), process->samples.data, std::size_t(reply.bytes));
    if (process->samples.mapped > keptOutputBytes)
        closeRegion(process->samples); // the decoder drops it too
    out.precision = reply.precision;
    out.isRgb = reply.isRgb != 0;
    return out;
}

#else // no decoder processes: every codec runs in this process

// Only the number is remembered; there are no processes to adjust.
void DecoderProcesses::setSize(int size) {
    std::lock_guard lock(m_mutex);
    m_size = std::max(1, size);
}

codecs::DecodedSamples DecoderProcesses::decode(IsolatedCodec codec, std::span<const std::uint8_t> frame,
                                                const PixelModule &module) {
    return decodeInProcess(codec, frame, module);
}

#endif

} // namespace tavorin::toolkit
