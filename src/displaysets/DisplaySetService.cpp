#include "displaysets/DisplaySetService.h"

namespace tavorin {

DisplaySetService &DisplaySetService::shared() {
    static DisplaySetService *instance = new DisplaySetService;
    return *instance;
}

QCoro::Task<> DisplaySetService::init() { co_return; }

} // namespace tavorin
