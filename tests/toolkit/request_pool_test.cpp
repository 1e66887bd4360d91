// The request pool's limits and order, the decode-worker rule, how fragments become frames, and
// the rendering engine registry.
#include "support/TestSupport.h"
#include "toolkit/dicom/Fragments.h"
#include "toolkit/dicom/TransferSyntax.h"
#include "toolkit/loading/DecodeWorkers.h"
#include "toolkit/loading/RequestPool.h"
#include "toolkit/rendering/RenderingEngine.h"

#include <QCoroSignal>
#include <QCoreApplication>

#include <gtest/gtest.h>

#include <atomic>
#include <semaphore>
#include <thread>

using namespace tavorin;
using namespace tavorin::test;
using namespace tavorin::toolkit;

namespace {

// Requests that run until the test releases them.
class Gate : public QObject {
    Q_OBJECT
public:
    QStringList started;
    // A running total, not a count per call: the request that started n-th may end once this
    // reaches n.
    int releasedUpTo = 0;
    void release(int count) {
        // The total must grow before the signal, because woken requests compare their position
        // with it.
        releasedUpTo += count;
        emit released();
    }
signals:
    void released();
};

// Notes its name as soon as it runs, takes its 1-based place in the start order, and then waits
// until that place is released.
QCoro::Task<> gated(Gate *gate, QString name) {
    gate->started << name;
    const int position = int(gate->started.size());
    // The signal wakes every waiting request, so each checks again and those further back wait on.
    // A request that starts after its place was released ends without waiting.
    while (gate->releasedUpTo < position)
        co_await qCoro(gate, &Gate::released);
}

TEST(RequestPoolTest, never_runs_more_than_the_limit_and_starts_the_next_when_one_ends) {
    // The pool is shared by the whole process and keeps its limits, so each pool test here uses a
    // request type of its own.
    RequestPool &pool = RequestPool::shared();
    pool.setMaxSimultaneousRequests(RequestType::Prefetch, 5);
    Gate gate;
    for (int i = 0; i < 12; ++i)
        pool.addRequest([&gate, i] { return gated(&gate, QString::number(i)); }, RequestType::Prefetch, QString::number(i), 1);
    ASSERT_TRUE(waitUntil([&] { return gate.started.size() == 5; }));
    // One more round of events gives a sixth request the chance to start, which the checks below
    // would then catch.
    QCoreApplication::processEvents();
    EXPECT_EQ(gate.started.size(), 5);
    EXPECT_EQ(pool.running(RequestType::Prefetch), 5);
    EXPECT_EQ(pool.queued(RequestType::Prefetch), 7);

    // Places 1 and 2 end and two queued requests take over, so 7 have started while 5 still run.
    gate.release(2);
    ASSERT_TRUE(waitUntil([&] { return gate.started.size() == 7; }));
    EXPECT_EQ(pool.running(RequestType::Prefetch), 5);
    // Raises the total to 12, which also covers the requests still queued.
    gate.release(10);
    // The requests hold a pointer to the local gate, so all must end before it goes out of scope.
    ASSERT_TRUE(waitUntil([&] { return pool.running(RequestType::Prefetch) == 0; }));
    EXPECT_EQ(gate.started.size(), 12);
}

TEST(RequestPoolTest, lower_priority_numbers_first_and_equal_ones_in_the_order_added) {
    RequestPool &pool = RequestPool::shared();
    // With one place, the order of starting shows the order in which the pool picks requests.
    pool.setMaxSimultaneousRequests(RequestType::Thumbnail, 1);
    Gate gate;
    const std::pair<const char *, int> requests[] = {{"a", 1}, {"b", 0}, {"c", 1}, {"d", -5}, {"e", 0}};
    for (const auto &[name, priority] : requests)
        pool.addRequest([&gate, n = QString(name)] { return gated(&gate, n); }, RequestType::Thumbnail, name, priority);
    gate.release(5);
    ASSERT_TRUE(waitUntil([&] { return gate.started.size() == 5; }));
    // The pool must not start anything while requests are still being added, or "a", added first,
    // would lead.
    EXPECT_EQ(gate.started, (QStringList{"d", "b", "e", "a", "c"}));
}

TEST(RequestPoolTest, a_failed_request_is_reported_and_frees_its_place) {
    RequestPool &pool = RequestPool::shared();
    pool.setMaxSimultaneousRequests(RequestType::Compute, 1);
    QStringList failed;
    pool.setFailureHandler([&](const QString &imageId, std::exception_ptr) { failed << imageId; });
    bool secondRan = false;
    // Without a co_ keyword this lambda is a plain function, so the exception leaves the call
    // itself and no task is ever returned.
    pool.addRequest([]() -> QCoro::Task<> { throw std::runtime_error("broken"); }, RequestType::Compute, "first");
    pool.addRequest([&secondRan]() -> QCoro::Task<> {
        secondRan = true;
        co_return;
    }, RequestType::Compute, "second");
    // With a limit of 1, the second request can run only if the failed one gave up its place.
    ASSERT_TRUE(waitUntil([&] { return secondRan; }));
    EXPECT_EQ(failed, QStringList{"first"});
}

TEST(DecodeWorkersTest, one_processor_is_left_for_the_interface_and_at_most_three_decode) {
    // The rows fit processors minus one, held between 1 and 3; an unknown processor count gives 3.
    const std::pair<std::optional<int>, int> cases[] = {
        {std::nullopt, 3}, {1, 1}, {2, 1}, {3, 2}, {4, 3}, {16, 3},
    };
    for (const auto &[processors, workers] : cases)
        EXPECT_EQ(decodeWorkerCount(processors), workers) << (processors ? *processors : -1);
}

// A program's end waits for the decode that runs and leaves no worker running, then gives the
// status back; a decode still running at the exit would crash the program.
TEST(DecodeWorkersTest, the_drain_at_exit_waits_for_running_decodes_and_leaves_no_worker_running) {
    // The decode pool is shared too, so its size is kept here and put back at the end.
    const int workers = DecodeWorkers::workerCount();
    // With a single worker, the five later jobs stay queued behind the blocked one.
    DecodeWorkers::setWorkerCount(1);
    std::binary_semaphore started{0}, release{0};
    std::atomic<bool> finished = false;
    DecodeWorkers::pool()->start([&] {
        started.release();
        release.acquire();
        finished = true;
    });
    // The job must be running, not merely queued, when the drain begins.
    started.acquire();
    std::atomic<int> queued = 0;
    for (int i = 0; i < 5; ++i)
        DecodeWorkers::pool()->start([&] { ++queued; });
    // The drain blocks this thread until the job ends, so the release has to come from another
    // one.
    std::thread releaser([&] { release.release(); }); // whenever: before or during the drain
    {
        DecodeWorkersDrain drain;
        EXPECT_EQ(drain.exit(3), 3);
        EXPECT_TRUE(finished);
        EXPECT_EQ(DecodeWorkers::pool()->activeThreadCount(), 0);
        // How many queued jobs ran is left open; the number just may not change afterwards.
        const int ran = queued;
        EXPECT_TRUE(drain.drain()) << "once drained, it stays so";
        EXPECT_EQ(queued, ran) << "nothing runs after the drain";
    }
    // A thread must be joined before its destructor runs, and it uses the local semaphore.
    releaser.join();
    DecodeWorkers::setWorkerCount(workers);
}

TEST(FragmentsTest, fragments_are_assigned_to_frames) {
    const auto jpegStarts = [](std::vector<bool> starts) {
        return [starts](int i) { return starts[size_t(i)]; };
    };
    struct Case {
        const char *name;
        std::vector<quint64> fragments; // item offsets
        std::vector<quint64> table;     // basic or extended offset table
        int frames;
        std::vector<bool> starts;
        // Half-open ranges, one per frame: {0, 3} means fragments 0, 1 and 2.
        std::vector<FragmentRange> expected;
    };
    // In the last row only the first fragment starts a code stream, so the split must come from
    // the table: offset 216 is fragment 2, giving {0, 2} and {2, 4}.
    const Case cases[] = {
        {"one frame takes every fragment", {0, 108, 216}, {}, 1, {true, false, false}, {{0, 3}}},
        {"one fragment per frame without a table", {0, 108, 216}, {}, 3, {true, true, true}, {{0, 1}, {1, 2}, {2, 3}}},
        {"several fragments per frame without a table", {0, 108, 216, 324, 432}, {}, 2, {true, false, false, true, false},
         {{0, 3}, {3, 5}}},
        {"several fragments per frame by the table", {0, 108, 216, 324}, {0, 216}, 2, {true, false, false, false},
         {{0, 2}, {2, 4}}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(assignFragmentsToFrames(c.fragments, c.table, c.frames, jpegStarts(c.starts)), c.expected) << c.name;

    // The second row has three starts for three frames, so a short table is an error even where
    // the starts alone would do.
    const Case failing[] = {
        {"a table entry between fragments", {0, 108, 216}, {0, 100}, 2, {true, true, true}, {}},
        {"a table with too few entries", {0, 108, 216}, {0}, 3, {true, true, true}, {}},
        {"fewer code streams than frames", {0, 108, 216, 324}, {}, 3, {true, false, false, false}, {}},
    };
    for (const Case &c : failing)
        EXPECT_THROW(assignFragmentsToFrames(c.fragments, c.table, c.frames, jpegStarts(c.starts)), DecodeError) << c.name;
}

class Probe : public Viewport {
public:
    using Viewport::Viewport;
};

TEST(RenderingEngineTest, is_found_by_id_until_destroyed) {
    EXPECT_EQ(RenderingEngine::get("E"), nullptr);
    RenderingEngine *engine = RenderingEngine::create("E");
    EXPECT_EQ(RenderingEngine::get("E"), engine);
    engine->enableElement(std::make_unique<Probe>("default-1-1"));
    engine->enableElement(std::make_unique<Probe>("default-1-2"));
    engine->enableElement(std::make_unique<Probe>("default-1-1")); // replaces
    EXPECT_EQ(engine->getViewports().size(), 2);
    engine->disableElement("default-1-2");
    EXPECT_EQ(engine->getViewport("default-1-2"), nullptr);
    // The engine is still read through its pointer afterwards, so destroy() has to leave the
    // object alive while its id goes from the registry.
    engine->destroy();
    EXPECT_TRUE(engine->hasBeenDestroyed());
    EXPECT_EQ(RenderingEngine::get("E"), nullptr);
}

} // namespace

#include "request_pool_test.moc"
