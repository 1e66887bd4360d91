#pragma once

#include <QCoroTask>
#include <QObject>

namespace tavorin {

// The study/series tree built from the store's tag records.
// One instance for the whole run, reached through shared(); UI thread only.
class DisplaySetService : public QObject {
    Q_OBJECT

public:
    static DisplaySetService &shared();

    // Runs once at start-up, in the fixed order of the service registry.
    QCoro::Task<> init();

    // Rebuilds the study tree from the store in the background; returns at once.
    void refreshData();

signals:
    void refreshRequested();

private:
    DisplaySetService() = default;
};

} // namespace tavorin
