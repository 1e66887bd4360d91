/*
 * Provides one service, created on first use, whose start-up coroutine finishes at once.
 */
#include "ui/TourService.h"

namespace tavorin {

TourService &TourService::shared() {
    static TourService *instance = new TourService;
    return *instance;
}

QCoro::Task<> TourService::init() { co_return; }

} // namespace tavorin
