#pragma once

#include <QCoroTask>
#include <QObject>

namespace tavorin {

// The measurement list and the saved measurement report.
// One instance for the whole run, reached through shared(); UI thread only.
class MeasurementService : public QObject {
    Q_OBJECT

public:
    static MeasurementService &shared();

    // Runs once at start-up, in the fixed order of the service registry.
    QCoro::Task<> init();

private:
    MeasurementService() = default;
};

} // namespace tavorin
