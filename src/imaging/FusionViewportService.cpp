#include "imaging/FusionViewportService.h"

namespace tavorin {

FusionViewportService &FusionViewportService::shared() {
    static FusionViewportService *instance = new FusionViewportService;
    return *instance;
}

QCoro::Task<> FusionViewportService::init() { co_return; }

} // namespace tavorin
