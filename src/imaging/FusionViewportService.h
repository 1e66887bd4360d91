#pragma once

#include <QCoroTask>
#include "imaging/ViewportServiceBase.h"

namespace tavorin {

// Viewport actions of the PET/CT fusion mode.
// One instance for the whole run, reached through shared(); UI thread only.
class FusionViewportService : public ViewportServiceBase {
    Q_OBJECT

public:
    static FusionViewportService &shared();

    // Runs once at start-up, in the fixed order of the service registry.
    QCoro::Task<> init();

private:
    FusionViewportService() = default;
};

} // namespace tavorin
