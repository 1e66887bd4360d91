/*
 * Queues requests by type and priority and starts them from the event loop while their type has a
 * free place. Additions, limit changes and finished requests all go through scheduleStart, which
 * merges them into one startPending pass; runPooled then runs a request and gives its place back.
 */
#include "toolkit/loading/RequestPool.h"

#include <QLoggingCategory>
#include <QTimer>

namespace tavorin::toolkit {

Q_LOGGING_CATEGORY(lcPool, "tavorin.toolkit.pool")

RequestPool &RequestPool::shared() {
    static auto *pool = new RequestPool;
    return *pool;
}

RequestPool::RequestPool()
    : m_onFailure([](const QString &imageId, std::exception_ptr error) {
          try {
              std::rethrow_exception(error);
          } catch (const std::exception &e) {
              qCWarning(lcPool) << "request for" << imageId << "failed:" << e.what();
          } catch (...) {
              qCWarning(lcPool) << "request for" << imageId << "failed";
          }
      }) {}

void RequestPool::setMaxSimultaneousRequests(RequestType type, int limit) {
    // A limit below 1 would leave the queue stuck, so 1 is the least. Lowering the limit does not
    // stop requests already running.
    m_limits[index(type)] = std::max(1, limit);
    scheduleStart();
}

void RequestPool::addRequest(Request request, RequestType type, const QString &imageId, int priority) {
    m_queues[index(type)].emplace(priority, Entry{std::move(request), imageId});
    scheduleStart();
}

void RequestPool::clearRequestStack(RequestType type) { m_queues[index(type)].clear(); }

void RequestPool::scheduleStart() {
    if (m_startScheduled)
        return;
    m_startScheduled = true;
    QTimer::singleShot(0, [this] {
        // Cleared before the pass, so that a request ending during it can schedule another.
        m_startScheduled = false;
        startPending();
    });
}

QCoro::Task<> runPooled(RequestPool *pool, RequestType type, RequestPool::Entry entry) {
    try {
        QCoro::Task<> running = entry.request();
        co_await running;
    } catch (...) {
        if (pool->m_onFailure)
            pool->m_onFailure(entry.imageId, std::current_exception());
    }
    --pool->m_running[RequestPool::index(type)];
    pool->scheduleStart();
}

void RequestPool::startPending() {
    for (RequestType type : {RequestType::Interaction, RequestType::Thumbnail, RequestType::Prefetch, RequestType::Compute}) {
        auto &queue = m_queues[index(type)];
        while (!queue.empty() && m_running[index(type)] < m_limits[index(type)]) {
            // Taken out of the queue before it runs, because the request may itself add to or
            // clear this queue.
            Entry entry = std::move(queue.begin()->second);
            queue.erase(queue.begin());
            // Counted before the call: runPooled may finish without suspending and takes its count
            // off again.
            ++m_running[index(type)];
            runPooled(this, type, std::move(entry)); // ends by itself and frees its place
        }
    }
}

QCoro::Task<ImagePtr> RequestPool::loadAndCache(QString imageId, RequestType type, int poolPriority, LoadOptions load) {
    auto result = std::make_shared<ImageLoad>(imageId);
    addRequest(
        [result, load]() -> QCoro::Task<> {
            // The inner lambda is a temporary: captures would die with it, while parameters are
            // copied into the coroutine frame.
            return [](std::shared_ptr<ImageLoad> result, LoadOptions load) -> QCoro::Task<> {
                try {
                    QCoro::Task<ImagePtr> loading = ImageCache::shared().loadAndCacheImage(result->imageId(), load);
                    ImagePtr image = co_await loading;
                    result->succeed(std::move(image));
                } catch (...) {
                    // The failure goes to the waiter, so the pool's failure handler does not see
                    // it.
                    result->fail(std::current_exception());
                }
            }(result, load);
        },
        type, imageId, poolPriority);
    QCoro::Task<ImagePtr> waiting = ImageLoad::wait(result);
    ImagePtr image = co_await waiting;
    co_return image;
}

} // namespace tavorin::toolkit
