#include "ui/measurements/CloseQuestion.h"

#include "app/ErrorRouting.h"
#include "app/Errors.h"
#include "app/Log.h"
#include "toolservices/MeasurementService.h"
#include "ui/DialogService.h"

namespace tavorin {

QCoro::Task<bool> mayCloseWithMeasurements() {
    MeasurementService &measurements = MeasurementService::shared();
    if (!measurements.hasUnsavedChanges())
        co_return true;
    QCoro::Task<CloseAnswer> asking = DialogService::shared().showCloseQuestion();
    const CloseAnswer answer = co_await asking;
    if (answer != CloseAnswer::Save)
        co_return answer == CloseAnswer::Discard;
    std::exception_ptr failure;
    try {
        QCoro::Task<> saving = measurements.saveReport();
        co_await saving;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure)
        co_return !measurements.hasUnsavedChanges(); // a change made meanwhile is asked about again
    reportSaveFailure(failure);
    co_return false;
}

void reportSaveFailure(std::exception_ptr failure) {
    // The store's own errors carry no text for the user: the toast says what failed, the log why.
    const ErrorReport report = describeError(failure);
    qCWarning(lcUi).noquote() << "saving the measurements failed:" << report.message;
    try {
        std::rethrow_exception(failure);
    } catch (const AppError &error) {
        routeAppError(error);
    } catch (...) {
        routeAppError(AppError(QStringLiteral("measurementSaveFailed"), AppError::Toast, report.message));
    }
}

} // namespace tavorin
