#include "imaging/SyncGroupService.h"

namespace tavorin {

SyncGroupService &SyncGroupService::shared() {
    static SyncGroupService *instance = new SyncGroupService;
    return *instance;
}

QCoro::Task<> SyncGroupService::init() { co_return; }

} // namespace tavorin
