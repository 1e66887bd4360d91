/*
 * Shares one range of rows between the calling thread and a fixed set of pool threads. The caller
 * queues a job under the state's mutex, wakes helpers and then works on the job itself; everyone
 * claims chunks from the job's atomic counter. Once no chunk is left to claim, the caller takes
 * the job off the queue and sleeps until the chunks claimed by others are done. The job's own
 * mutex serves only that last wait.
 */
#include "toolkit/volume/RowWorkers.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

namespace tavorin::toolkit {

namespace {

// One call's rows. Shared with the pool threads that took it, which may still look at it (to find
// no chunk left) after its caller returned.
struct Job {
    const std::function<void(int, int)> *work = nullptr; // the caller's; touched only for a claimed chunk
    int count = 0;
    int chunk = 1;
    int chunks = 0;
    int helpersWanted = 0; // pool threads still to join; under State::mutex
    // Claims can run past chunks, since each thread that finds nothing left still adds one; done
    // stops exactly at chunks.
    std::atomic<int> next{0};
    std::atomic<int> done{0};
    std::mutex mutex;
    std::condition_variable finished;

    // Runs chunks until none is left unclaimed.
    void help() {
        // Relaxed order is enough: the atomic add gives each chunk to one thread, and the queue's
        // mutex has already published the job's fields.
        for (int c = next.fetch_add(1, std::memory_order_relaxed); c < chunks; c = next.fetch_add(1, std::memory_order_relaxed)) {
            (*work)(c * chunk, std::min(count, (c + 1) * chunk));
            if (done.fetch_add(1, std::memory_order_acq_rel) + 1 == chunks) {
                // Taking the lock keeps this wake-up from falling between the caller's check of
                // done and its going to sleep.
                const std::lock_guard lock(mutex);
                finished.notify_all();
            }
        }
    }
};

} // namespace

struct RowWorkers::State {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::shared_ptr<Job>> open; // jobs that want more pool threads
    std::vector<std::thread> threads;
    bool stopping = false;

    void loop() {
        for (;;) {
            std::shared_ptr<Job> job;
            {
                std::unique_lock lock(mutex);
                wake.wait(lock, [&] { return stopping || !open.empty(); });
                if (stopping)
                    return;
                job = open.front();
                // The job stays in front until its last wanted helper has joined, so several
                // threads can take the same one.
                if (--job->helpersWanted <= 0)
                    open.pop_front();
            }
            job->help();
        }
    }
};

int usableCores() {
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        return std::max(1, CPU_COUNT(&set));
#endif
    // hardware_concurrency may return 0 when the count is unknown.
    return int(std::max(1u, std::thread::hardware_concurrency()));
}

RowWorkers &RowWorkers::shared() {
    static RowWorkers workers;
    return workers;
}

RowWorkers::RowWorkers() : m_state(new State) {
    const int helpers = usableCores() - 1;
    for (int n = 0; n < helpers; ++n)
        m_state->threads.emplace_back([this] { m_state->loop(); });
}

RowWorkers::~RowWorkers() {
    {
        const std::lock_guard lock(m_state->mutex);
        m_state->stopping = true;
    }
    m_state->wake.notify_all();
    // The threads use the state until loop() returns, so they are joined before it is deleted.
    for (std::thread &t : m_state->threads)
        t.join();
    delete m_state;
}

int RowWorkers::helperCount() const { return int(m_state->threads.size()); }

void RowWorkers::run(int count, int chunk, int threads, const std::function<void(int, int)> &work) {
    if (count <= 0)
        return;
    chunk = std::max(chunk, 1);
    // Rounded up: 100 rows in chunks of 16 make 7 chunks, the last with rows 96 to 99.
    const int chunks = (count + chunk - 1) / chunk;
    const int helpers = std::min({threads - 1, chunks - 1, helperCount()});
    if (helpers <= 0) {
        work(0, count);
        return;
    }
    auto job = std::make_shared<Job>();
    job->work = &work;
    job->count = count;
    job->chunk = chunk;
    job->chunks = chunks;
    job->helpersWanted = helpers;
    {
        const std::lock_guard lock(m_state->mutex);
        m_state->open.push_back(job);
    }
    if (helpers == 1)
        m_state->wake.notify_one();
    else
        m_state->wake.notify_all();
    job->help();
    {
        // Every chunk is claimed: pool threads that have not joined yet need not.
        const std::lock_guard lock(m_state->mutex);
        // The job is already gone if all its helpers joined.
        const auto found = std::find(m_state->open.begin(), m_state->open.end(), job);
        if (found != m_state->open.end())
            m_state->open.erase(found);
    }
    // Helpers call through a pointer to the caller's work, so returning before done reaches chunks
    // would leave them a dangling one.
    std::unique_lock lock(job->mutex);
    job->finished.wait(lock, [&] { return job->done.load(std::memory_order_acquire) == chunks; });
}

} // namespace tavorin::toolkit
