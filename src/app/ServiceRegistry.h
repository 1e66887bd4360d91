#pragma once

#include <QCoroTask>
#include <QString>

#include <functional>
#include <vector>

namespace tavorin {

// One application service's start-up step.
struct ServiceInit {
    QString name;
    std::function<QCoro::Task<>()> init;
};

// Runs the inits one after the other, each awaited to its end, asynchronous work included.
// The first failure stops the sequence and is rethrown; the later inits do not run.
QCoro::Task<> runServiceInits(std::vector<ServiceInit> services);

} // namespace tavorin
