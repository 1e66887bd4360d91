#pragma once

#include "toolkit/loading/ImageCache.h"

#include <QCoroTask>
#include <QString>

#include <array>
#include <exception>
#include <functional>
#include <map>

namespace tavorin::toolkit {

// The request pool: one queue per request type, each with its own limit of requests running at
// once. Within a type a lower priority number runs first and equal priorities run in the order
// added; a request runs until its task ends, and an ended one lets the next start.
// UI thread only.
class RequestPool {
public:
    using Request = std::function<QCoro::Task<>()>;
    using FailureHandler = std::function<void(const QString &imageId, std::exception_ptr error)>;

    static RequestPool &shared();

    void setMaxSimultaneousRequests(RequestType type, int limit);
    int maxSimultaneousRequests(RequestType type) const { return m_limits[index(type)]; }

    // Queues a request; starting waits for the event loop, so that a burst of additions is
    // ordered by priority before any starts. `imageId` is the request's detail.
    void addRequest(Request request, RequestType type, const QString &imageId, int priority = 0);
    // Drops the queued (not the running) requests of a type.
    void clearRequestStack(RequestType type);

    int running(RequestType type) const { return m_running[index(type)]; }
    int queued(RequestType type) const { return int(m_queues[index(type)].size()); }

    // Where failures of requests go (nobody awaits them); by default a warning in the log.
    void setFailureHandler(FailureHandler handler) { m_onFailure = std::move(handler); }

    // Queues a load-and-cache of the image as a request and waits for it: the cached image, or
    // the load's failure.
    QCoro::Task<ImagePtr> loadAndCache(QString imageId, RequestType type, int poolPriority, LoadOptions load);

private:
    RequestPool();
    struct Entry {
        Request request;
        QString imageId;
    };
    static size_t index(RequestType type) { return size_t(type); }
    void scheduleStart();
    void startPending();
    friend QCoro::Task<> runPooled(RequestPool *pool, RequestType type, Entry entry);

    std::array<int, 4> m_limits{6, 6, 5, 15};
    std::array<int, 4> m_running{};
    std::array<std::multimap<int, Entry>, 4> m_queues; // by priority; equal keys keep insertion order
    bool m_startScheduled = false;
    FailureHandler m_onFailure;
};

} // namespace tavorin::toolkit
