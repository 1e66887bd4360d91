#include "imaging/ImagingEngineService.h"

namespace tavorin {

ImagingEngineService &ImagingEngineService::shared() {
    static ImagingEngineService *instance = new ImagingEngineService;
    return *instance;
}

QCoro::Task<> ImagingEngineService::init() { co_return; }

} // namespace tavorin
