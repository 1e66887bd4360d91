#pragma once

#include <QCoroTask>
#include "imaging/ViewportServiceBase.h"

namespace tavorin {

// Viewport actions of the multiplanar reconstruction mode.
// One instance for the whole run, reached through shared(); UI thread only.
class MPRViewportService : public ViewportServiceBase {
    Q_OBJECT

public:
    static MPRViewportService &shared();

    // Runs once at start-up, in the fixed order of the service registry.
    QCoro::Task<> init();

private:
    MPRViewportService() = default;
};

} // namespace tavorin
