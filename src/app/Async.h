#pragma once

#include <QCoroTask>
#include <QEventLoop>

#include <exception>
#include <functional>
#include <optional>
#include <utility>

// Every task that is started without being awaited goes through one of these two helpers, so
// that no failure can be lost. Both start the task at once, on the calling (UI) thread.
//
// Compiler note: GCC 12 destroys temporaries of a co_await expression twice, so coroutines here
// await named locals (`QCoro::Task<T> t = f(); T v = co_await t;`), never `co_await f(args)`
// with non-trivial temporaries, and never `co_return co_await`.
namespace tavorin {

// A task that nobody awaits: its failure reaches the unhandled-failure handler.
void detach(QCoro::Task<> task);

// A task a view runs on behalf of the user (an event handler that finishes later, a view's
// asynchronous set-up): its failure reaches the application error handler.
void runForView(QCoro::Task<> task);

void handleApplicationError(std::exception_ptr error);

// Wraps a synchronous slot or handler so that whatever escapes it reaches the application
// error handler instead of unwinding through Qt.
template <typename F>
auto guarded(F f) {
    return [f = std::move(f)](auto &&...args) {
        try {
            f(std::forward<decltype(args)>(args)...);
        } catch (...) {
            handleApplicationError(std::current_exception());
        }
    };
}

namespace detail {

template <typename T>
QCoro::Task<> settle(QCoro::Task<T> *task, std::optional<T> *result, std::exception_ptr *error, bool *done,
                     QEventLoop *loop) {
    try {
        result->emplace(co_await *task);
    } catch (...) {
        *error = std::current_exception();
    }
    *done = true;
    loop->quit();
}

inline QCoro::Task<> settle(QCoro::Task<> *task, std::exception_ptr *error, bool *done, QEventLoop *loop) {
    try {
        co_await *task;
    } catch (...) {
        *error = std::current_exception();
    }
    *done = true;
    loop->quit();
}

} // namespace detail

// Runs a nested event loop for `ms` milliseconds. For tools and tests only.
void settle(int ms);
// Runs a nested event loop until `done` holds or `timeoutMs` passes; whether it holds. For tools
// and tests only.
bool waitUntil(const std::function<bool()> &done, int timeoutMs = 5000);

// Runs a nested event loop until the task ends and gives its result or rethrows its failure.
// For tools and tests only: the viewer itself never blocks its UI thread.
template <typename T>
T blockOn(QCoro::Task<T> task) {
    QEventLoop loop;
    std::exception_ptr error;
    bool done = false;
    if constexpr (std::is_void_v<T>) {
        detail::settle(&task, &error, &done, &loop);
        if (!done)
            loop.exec();
        if (error)
            std::rethrow_exception(error);
    } else {
        std::optional<T> result;
        detail::settle(&task, &result, &error, &done, &loop);
        if (!done)
            loop.exec();
        if (error)
            std::rethrow_exception(error);
        return std::move(*result);
    }
}

} // namespace tavorin
