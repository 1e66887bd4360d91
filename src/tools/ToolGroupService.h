#pragma once

#include <QCoroTask>
#include <QObject>

namespace tavorin {

// The tool groups of every mode and their mouse bindings.
// One instance for the whole run, reached through shared(); UI thread only.
class ToolGroupService : public QObject {
    Q_OBJECT

public:
    static ToolGroupService &shared();

    // Runs once at start-up, in the fixed order of the service registry.
    QCoro::Task<> init();

private:
    ToolGroupService() = default;
};

} // namespace tavorin
