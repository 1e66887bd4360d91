#pragma once

#include <QCoroTask>

#include <exception>
#include <utility>

// Every task that is started without being awaited goes through one of these two helpers, so
// that no failure can be lost. Both start the task at once, on the calling (UI) thread.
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

} // namespace tavorin
