/*
 * shared() creates the one instance when first called; init finishes at once.
 */
#include "tools/ToolbarService.h"

namespace tavorin {

ToolbarService &ToolbarService::shared() {
    static ToolbarService *instance = new ToolbarService;
    return *instance;
}

QCoro::Task<> ToolbarService::init() { co_return; }

} // namespace tavorin
