#include "imaging/ViewportGridService.h"

#include "imaging/ColorMapTable.h"

namespace tavorin {

ViewportGridService &ViewportGridService::shared() {
    static ViewportGridService *instance = new ViewportGridService;
    return *instance;
}

QCoro::Task<> ViewportGridService::init() {
    registerColorMaps();
    co_return;
}

} // namespace tavorin
