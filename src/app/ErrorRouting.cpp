/*
 * Turns a failure that reached the top of the program into a toast, an analytics event or a log
 * line. Both handlers rethrow the exception_ptr to recover its type, pass an AppError on to
 * routeAppError and describe the rest with describeError. They share one plain sink pointer, which
 * is neither owned nor locked here.
 */
#include "app/ErrorRouting.h"

#include "app/Log.h"

#include <utility>

namespace tavorin {

namespace {

ErrorSink *g_sink = nullptr;

} // namespace

ErrorSink *setErrorSink(ErrorSink *sink) { return std::exchange(g_sink, sink); }

void routeAppError(const AppError &error) {
    // Absence is tested first because the later branches dereference the optional.
    const auto &action = error.action();
    if (!action) {
        qCWarning(lcApp).noquote() << "AppError" << error.type() << "-" << error.message();
    } else if (!g_sink) {
        qCWarning(lcApp).noquote() << "AppError" << error.type() << "(no sink) -" << error.message();
    } else if (*action == AppError::Toast) {
        g_sink->showErrorToast(error.message());
    } else if (*action == AppError::None) {
        g_sink->sendAppError({error.name(), error.message(), QStringLiteral("AppError:") + error.type()});
    }
}

void handleApplicationError(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const AppError &e) {
        routeAppError(e);
    } catch (...) {
        const ErrorReport r = describeError(std::current_exception());
        qCWarning(lcApp).noquote() << "Error:" << r.name << "-" << r.message;
    }
}

void handleUnhandledFailure(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const AppError &e) {
        routeAppError(e);
    } catch (...) {
        const ErrorReport r = describeError(std::current_exception());
        // An unreadable file stays out of analytics but still reaches the log line below.
        if (g_sink && r.name != QLatin1String("NotReadableError"))
            g_sink->sendAppError(r);
        qCWarning(lcApp).noquote() << "Uncaught (in task):" << r.name << "-" << r.message;
    }
}

} // namespace tavorin
