#pragma once

#include <QCoroTask>
#include <QObject>

namespace tavorin {

// The toolbar model: buttons, their states and actions.
// One instance for the whole run, reached through shared(); UI thread only.
class ToolbarService : public QObject {
    Q_OBJECT

public:
    static ToolbarService &shared();

    // Runs once at start-up, in the fixed order of the service registry.
    QCoro::Task<> init();

private:
    ToolbarService() = default;
};

} // namespace tavorin
