#include "app/Async.h"

#include "app/ErrorRouting.h"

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

} // namespace tavorin
