#pragma once

#include <QCoroTask>
#include <QObject>

namespace tavorin {

// Owns the viewport descriptors of every mode and the grid of the current mode.
// One instance for the whole run, reached through shared(); UI thread only.
class ViewportGridService : public QObject {
    Q_OBJECT

public:
    static ViewportGridService &shared();

    // Runs once at start-up, in the fixed order of the service registry.
    QCoro::Task<> init();

private:
    ViewportGridService() = default;
};

} // namespace tavorin
