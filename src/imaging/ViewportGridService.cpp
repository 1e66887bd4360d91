#include "imaging/ViewportGridService.h"

namespace tavorin {

ViewportGridService &ViewportGridService::shared() {
    static ViewportGridService *instance = new ViewportGridService;
    return *instance;
}

QCoro::Task<> ViewportGridService::init() { co_return; }

} // namespace tavorin
