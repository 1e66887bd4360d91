#pragma once

#include <QCoroTask>
#include "imaging/ViewportServiceBase.h"

namespace tavorin {

// Viewport actions of the 3D volume-rendering mode.
// One instance for the whole run, reached through shared(); UI thread only.
class ThreeDViewportService : public ViewportServiceBase {
    Q_OBJECT

public:
    static ThreeDViewportService &shared();

    // Runs once at start-up, in the fixed order of the service registry.
    QCoro::Task<> init();

private:
    ThreeDViewportService() = default;
};

} // namespace tavorin
