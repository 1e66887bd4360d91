/*
 * Supplies the single instance of the 3D mode's service, whose start-up step finishes at once.
 */
#include "imaging/ThreeDViewportService.h"

namespace tavorin {

ThreeDViewportService &ThreeDViewportService::shared() {
    static ThreeDViewportService *instance = new ThreeDViewportService;
    return *instance;
}

QCoro::Task<> ThreeDViewportService::init() { co_return; }

} // namespace tavorin
