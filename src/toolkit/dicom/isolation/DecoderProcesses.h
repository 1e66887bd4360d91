#pragma once
// Decoders that may abort or crash the process on damaged input (OpenJPEG keeps its assertions on)
// run in decoder processes (the tavorin-decoder program) instead of the viewer's own. A frame
// whose decoder dies fails like any damaged frame, and the process is replaced.
#include "toolkit/dicom/codecs/Codec.h"
#include "toolkit/dicom/isolation/DecoderProtocol.h"

#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include <sys/types.h>

namespace tavorin::toolkit {

// Decodes with `codec` in a decoder process, or in this process when isolation is off. Throws
// DecodeError; "decoder stopped on this frame" when the decoder process died on it or outlasted
// its deadline; codecs::StreamRefused when the codec refused the stream itself.
codecs::DecodedSamples decodeIsolated(isolation::IsolatedCodec codec, std::span<const std::uint8_t> frame,
                                      const PixelModule &module);

// How much processor time one frame may take in a decoder process before the process counts as
// stuck and is killed: `floor`, plus `perMebibyte` for each MiB of the frame's samples or of its
// code stream, whichever is larger. The default allows 1 MiB a second past 2 s, 17 to 60 times
// slower than the codecs decode sound frames on one core, so that a sanitizer build stays well
// inside it; a damaged stream holds its worker no longer than that. Processor time, not time on
// the clock: on a loaded machine a decoder gets a share of a core, and a sound frame must not
// fail for that. A decoder that stops working without answering (a hang, not a spin) is stopped
// on the clock, after `clockFactor` times its processor time and at least `clockFloor`.
struct FrameDeadline {
    std::chrono::milliseconds floor{2000};
    std::chrono::milliseconds perMebibyte{1000};
    int clockFactor = 10;
    std::chrono::milliseconds clockFloor{60000};

    std::chrono::milliseconds forFrame(std::uint64_t sampleBytes, std::uint64_t streamBytes) const;
    std::chrono::milliseconds onTheClock(std::chrono::milliseconds processorTime) const;
};

// The pool of decoder processes: one per decode worker, started together on first use, each
// serving one frame at a time. Thread-safe; a caller waits while all processes are busy.
class DecoderProcesses {
public:
    static DecoderProcesses &shared();

    // Off: decodeIsolated decodes in this process (the fuzzers, which want the crash itself).
    // On by default where decoder processes exist (Linux).
    void setIsolated(bool isolated);
    bool isolated() const;

    // The number of processes; more callers wait, fewer retire idle processes at once and busy ones
    // when their frame is done.
    void setSize(int size);
    int size() const;
    // Live processes (the pool fills to size() on first use and after each death it sees; one
    // that dies idle is seen when it is next given a frame, which then goes to its successor).
    int running() const;
    // Their process ids; only those decoding a frame now when `busyOnly`.
    std::vector<pid_t> processes(bool busyOnly = false) const;

    // The decoder program: TAVORIN_DECODER if set, else tavorin-decoder beside this executable,
    // else the one in the build tree. Extra arguments are for tests. Idle processes are replaced at
    // once, busy ones keep theirs.
    void setProgram(const QString &path, const QStringList &arguments = {});
    QString program() const;
    // How long one frame may take before its process counts as stuck and is killed (tests shorten
    // it). A new process's start does not count: the deadline runs from its first "ready".
    void setFrameDeadline(FrameDeadline deadline);
    FrameDeadline frameDeadline() const;

    codecs::DecodedSamples decode(isolation::IsolatedCodec codec, std::span<const std::uint8_t> frame,
                                  const PixelModule &module);

    DecoderProcesses(const DecoderProcesses &) = delete;
    DecoderProcesses &operator=(const DecoderProcesses &) = delete;

private:
    struct Process {
        pid_t pid = 0;
        int socket = -1;
        bool busy = false;
        bool retired = false;
        isolation::SharedRegion stream; // the code stream of its frame; grows, never shrinks
        bool streamShared = false;      // the process has the region mapped
        bool ready = false;             // its "ready" has been read
        isolation::SharedRegion samples; // this side's mapping of its output region (no descriptor)
    };

    DecoderProcesses();
    Process *acquire();
    void release(Process *process);
    // Precondition: m_mutex held. Start fails with DecodeError.
    void start(Process &process);
    // Kills and reaps, after letting it exit by itself for up to `grace`; returns how the process
    // ended ("killed by signal 6 (Aborted)", "exited with status 1", ...).
    static std::string stop(Process &process, std::chrono::milliseconds grace = {});
    // Stops a busy process and starts its successor; returns how the old one ended.
    std::string replace(Process *process, std::chrono::milliseconds grace = {});

    mutable std::mutex m_mutex;
    std::condition_variable m_free;
    std::vector<std::unique_ptr<Process>> m_processes;
    int m_size = 3;
    bool m_isolated = true;
    bool m_started = false;
    QString m_program;
    QStringList m_arguments;
    FrameDeadline m_deadline;
};

} // namespace tavorin::toolkit
