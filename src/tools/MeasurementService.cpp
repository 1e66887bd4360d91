/*
 * Hands out one heap-allocated instance, created on the first shared() call and not deleted here.
 */
#include "tools/MeasurementService.h"

namespace tavorin {

MeasurementService &MeasurementService::shared() {
    static MeasurementService *instance = new MeasurementService;
    return *instance;
}

MeasurementService::MeasurementService() = default;

QCoro::Task<> MeasurementService::init() { co_return; }

} // namespace tavorin
