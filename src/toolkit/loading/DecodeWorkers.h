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
    // left. A program calls it before it exits: a codec torn down by the exit under a running
    // decode crashes it.
    static bool drain(int msecs);
};

} // namespace tavorin::toolkit
