#include "app/ErrorRouting.h"

#include "analytics/AnalyticsService.h"
#include "app/Log.h"
#include "ui/DialogService.h"

namespace tavorin {

namespace {

class ServiceSink final : public ErrorSink {
public:
    void showErrorToast(const QString &text) override { DialogService::shared().showErrorToast(text); }
    void sendAppError(const ErrorReport &report) override { AnalyticsService::shared().appError(report); }
};

ErrorSink *g_sink = nullptr;

ErrorSink &sink() {
    static ServiceSink serviceSink;
    return g_sink ? *g_sink : serviceSink;
}

} // namespace

void setErrorSink(ErrorSink *s) { g_sink = s; }

void routeAppError(const AppError &error) {
    const auto &action = error.action();
    if (!action) {
        qCWarning(lcApp).noquote() << "AppError" << error.type() << "-" << error.message();
    } else if (*action == AppError::Toast) {
        sink().showErrorToast(error.message());
    } else if (*action == AppError::None) {
        sink().sendAppError({error.name(), error.message(), QStringLiteral("AppError:") + error.type()});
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
        if (r.name != QLatin1String("NotReadableError"))
            sink().sendAppError(r);
        qCWarning(lcApp).noquote() << "Uncaught (in task):" << r.name << "-" << r.message;
    }
}

} // namespace tavorin
