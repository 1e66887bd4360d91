#include "imaging/StackViewportService.h"

namespace tavorin {

StackViewportService &StackViewportService::shared() {
    static StackViewportService *instance = new StackViewportService;
    return *instance;
}

QCoro::Task<> StackViewportService::init() { co_return; }

} // namespace tavorin
