/*
 * Builds its single instance on first use; init completes without doing work.
 */
#include "tools/ToolGroupService.h"

namespace tavorin {

ToolGroupService &ToolGroupService::shared() {
    static ToolGroupService *instance = new ToolGroupService;
    return *instance;
}

QCoro::Task<> ToolGroupService::init() { co_return; }

} // namespace tavorin
