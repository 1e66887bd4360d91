#pragma once
// Decoders that may abort or crash the process on damaged input (OpenJPEG keeps its assertions on)
// run in decoder processes (the tavorin-decoder program) instead of the viewer's own. A frame
// whose decoder dies fails like any damaged frame, and the process is replaced.
#include "toolkit/dicom/codecs/Codec.h"
#include "toolkit/dicom/isolation/DecoderProtocol.h"

#include <QString>
#include <QStringList>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include <sys/types.h>

namespace tavorin::toolkit {

// Decodes with `codec` in a decoder process, or in this process when isolation is off. Throws
// DecodeError; "decoder stopped on this frame" when the decoder process died or hung on it.
codecs::DecodedSamples decodeIsolated(isolation::IsolatedCodec codec, std::span<const std::uint8_t> frame,
                                      const PixelModule &module);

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
    // How long one frame may take before its process counts as hung and is killed.
    void setFrameTimeout(std::chrono::milliseconds timeout);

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
        isolation::SharedRegion samples; // this side's mapping of its output region (no descriptor)
    };

    DecoderProcesses();
    Process *acquire();
    void release(Process *process);
    // Precondition: m_mutex held. Start fails with DecodeError.
    void start(Process &process);
    // Kills and reaps; returns how the process ended ("killed by signal 6 (Aborted)", ...).
    static std::string stop(Process &process);
    // Stops a busy process and starts its successor; returns how the old one ended.
    std::string replace(Process *process);

    mutable std::mutex m_mutex;
    std::condition_variable m_free;
    std::vector<std::unique_ptr<Process>> m_processes;
    int m_size = 3;
    bool m_isolated = true;
    bool m_started = false;
    QString m_program;
    QStringList m_arguments;
    std::chrono::milliseconds m_timeout{60000};
};

} // namespace tavorin::toolkit
