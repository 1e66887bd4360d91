#include "analytics/AnalyticsService.h"

#include "app/Log.h"

namespace tavorin {

AnalyticsService &AnalyticsService::shared() {
    static AnalyticsService *instance = new AnalyticsService;
    return *instance;
}

QCoro::Task<> AnalyticsService::init() { co_return; }

void AnalyticsService::appError(const ErrorReport &error) {
    qCInfo(lcAnalytics).noquote() << "event \"App Error\":" << error.name << "-" << error.message;
}

void AnalyticsService::importDicomFilesDone(int total) {
    qCInfo(lcAnalytics).noquote() << "event \"Import Dicom Files Done\": total" << total;
}

} // namespace tavorin
