#include "displaysets/DisplaySetService.h"

namespace tavorin {

DisplaySetService &DisplaySetService::shared() {
    static DisplaySetService *instance = new DisplaySetService;
    return *instance;
}

QCoro::Task<> DisplaySetService::init() { co_return; }

void DisplaySetService::refreshData() { emit refreshRequested(); }

} // namespace tavorin
