#pragma once

#include <QCoroTask>
#include <QObject>

namespace tavorin {

// The guided tours shown on first use.
// One instance for the whole run, reached through shared(); UI thread only.
class TourService : public QObject {
    Q_OBJECT

public:
    static TourService &shared();

    // Runs once at start-up, in the fixed order of the service registry.
    QCoro::Task<> init();

private:
    TourService() = default;
};

} // namespace tavorin
