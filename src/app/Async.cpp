#include "app/Async.h"

#include "app/ErrorRouting.h"

#include <QDeadlineTimer>
#include <QTimer>

namespace tavorin {

namespace {

// The guard coroutine owns the task; it outlives the returned (and dropped) Task object because
// QCoro frees a detached coroutine frame only when it finishes.
QCoro::Task<> awaitOrReport(QCoro::Task<> task, void (*report)(std::exception_ptr)) {
    try {
        co_await task;
    } catch (...) {
        report(std::current_exception());
    }
}

} // namespace

void detach(QCoro::Task<> task) { awaitOrReport(std::move(task), &handleUnhandledFailure); }

void runForView(QCoro::Task<> task) { awaitOrReport(std::move(task), &handleApplicationError); }

void settle(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

bool waitUntil(const std::function<bool()> &done, int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        settle(5);
    }
    return true;
}

} // namespace tavorin
