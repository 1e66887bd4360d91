#include "imaging/MPRViewportService.h"

namespace tavorin {

MPRViewportService &MPRViewportService::shared() {
    static MPRViewportService *instance = new MPRViewportService;
    return *instance;
}

QCoro::Task<> MPRViewportService::init() { co_return; }

} // namespace tavorin
