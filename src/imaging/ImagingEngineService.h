#pragma once

#include <QCoroTask>
#include <QObject>

namespace tavorin {

// Configures the imaging toolkit: image cache, loaders, decode workers, request pool.
// One instance for the whole run, reached through shared(); UI thread only.
class ImagingEngineService : public QObject {
    Q_OBJECT

public:
    static ImagingEngineService &shared();

    // Runs once at start-up, in the fixed order of the service registry.
    QCoro::Task<> init();

private:
    ImagingEngineService() = default;
};

} // namespace tavorin
