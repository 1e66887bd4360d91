#pragma once

#include <functional>

namespace tavorin::toolkit {

// The cores this process may run on: the affinity mask where the system has one (a container or
// `taskset` leaves fewer than the machine has), else the machine's count; at least 1.
int usableCores();

// Threads kept for splitting one image's rows among the cores: started on first use (one fewer
// than the cores, as the calling thread works too), sleeping between calls, joined at exit.
// Starting threads for every plane costs more than resampling a small one.
class RowWorkers {
public:
    static RowWorkers &shared();

    // Calls work(first, last) over the rows 0..count-1 in chunks of `chunk` rows, on the calling
    // thread and at most threads - 1 pool threads, and returns once every chunk is done. Any
    // thread, also several at once: each call is its own job, and its caller keeps taking chunks
    // until none are left, so a call never waits for a pool thread busy with another one. `work`
    // must not throw.
    void run(int count, int chunk, int threads, const std::function<void(int first, int last)> &work);

    // The pool threads: the cores less one.
    int helperCount() const;

    RowWorkers(const RowWorkers &) = delete;
    RowWorkers &operator=(const RowWorkers &) = delete;

private:
    RowWorkers();
    ~RowWorkers();
    struct State;
    State *m_state;
};

} // namespace tavorin::toolkit
