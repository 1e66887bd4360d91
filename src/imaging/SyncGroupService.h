#pragma once

#include <QCoroTask>
#include <QObject>

namespace tavorin {

// The synchroniser groups that keep viewports in step.
// One instance for the whole run, reached through shared(); UI thread only.
class SyncGroupService : public QObject {
    Q_OBJECT

public:
    static SyncGroupService &shared();

    // Runs once at start-up, in the fixed order of the service registry.
    QCoro::Task<> init();

private:
    SyncGroupService() = default;
};

} // namespace tavorin
