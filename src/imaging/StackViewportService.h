#pragma once

#include <QCoroTask>
#include <QObject>

namespace tavorin {

// Viewport actions of the default (stack) mode.
// One instance for the whole run, reached through shared(); UI thread only.
class StackViewportService : public QObject {
    Q_OBJECT

public:
    static StackViewportService &shared();

    // Runs once at start-up, in the fixed order of the service registry.
    QCoro::Task<> init();

private:
    StackViewportService() = default;
};

} // namespace tavorin
