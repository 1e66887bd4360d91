#pragma once

#include <QThreadPool>

#include <optional>

namespace tavorin::toolkit {

// The number of decode workers: the smaller of (logical processors - 1) and 3; 3 when the count
// is unknown; where that gives 0 (one processor), half the processors rounded down, at least 1.
int decodeWorkerCount(std::optional<int> logicalProcessors);

// The threads that parse and decode frames. Created on first use with the given count; the
// count can change later. Jobs must not touch UI-thread objects.
class DecodeWorkers {
public:
    static void setWorkerCount(int count);
    static int workerCount();
    static QThreadPool *pool();
    // Drops the jobs not started and waits up to `msecs` for the running ones; true when none is
    // left. Programs drain through DecodeWorkersDrain.
    static bool drain(int msecs);
};

// The end of the decode workers, one object in the main of every program that may start them,
// made right after its application object. A decode still running when main returns meets the
// exit tearing down what it uses (the libraries' statics, the application) and crashes the
// program, so the workers are drained before: by drain() or exit(), else when this object goes
// (an early return, an exception). Main thread only.
class DecodeWorkersDrain {
public:
    // How long the end waits for running decodes (a frame decode has its own deadline below it).
    static constexpr int kWaitMsecs = 15000;

    // `waitMsecs`: how long the end waits for running decodes, at most.
    explicit DecodeWorkersDrain(int waitMsecs = kWaitMsecs) : m_waitMsecs(waitMsecs) {}
    ~DecodeWorkersDrain();
    DecodeWorkersDrain(const DecodeWorkersDrain &) = delete;
    DecodeWorkersDrain &operator=(const DecodeWorkersDrain &) = delete;

    // Drains the workers, the first time only; true when no decode is left running.
    bool drain();
    // Main's last step: drains, then gives `status` back to return. When decodes still run, the
    // process ends here with `status` (output flushed) without tearing anything down.
    int exit(int status);

private:
    int m_waitMsecs;
    std::optional<bool> m_drained;
};

} // namespace tavorin::toolkit
