#pragma once

#include "app/Errors.h"

#include <exception>

namespace tavorin {

// Where routed errors go. The program installs one at start-up (the viewer's forwards to its
// toasts and analytics, the command line's keeps quiet); tests install their own. Without a sink
// a routed error is only logged. UI thread only.
class ErrorSink {
public:
    virtual ~ErrorSink() = default;
    virtual void showErrorToast(const QString &text) = 0;
    virtual void sendAppError(const ErrorReport &report) = 0;
};

// Replaces the sink and returns the one it replaces; nullptr leaves only the log. The caller
// keeps ownership.
ErrorSink *setErrorSink(ErrorSink *sink);

// An AppError becomes a toast ("toast"), an "App Error" event ("none") or a log line (absent).
void routeAppError(const AppError &error);

// The application error handler: whatever escapes an event handler, a slot, a view's set-up or
// a coroutine a view awaits. AppErrors are routed; anything else is only logged.
void handleApplicationError(std::exception_ptr error);

// The unhandled-failure handler: a task that nobody awaits has failed. AppErrors are routed;
// anything else is sent as "App Error" (unless it is a NotReadableError) and logged as uncaught.
void handleUnhandledFailure(std::exception_ptr error);

} // namespace tavorin
