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

// The application services in the order their inits must run: each one relies on the ones
// before it (the toolkit before the store's request hook, the store before the first tree
// read, the tree read before the measurement restore).
std::vector<ServiceInit> applicationServices();

// Runs the inits one after the other, each awaited to its end, asynchronous work included.
// The first failure stops the sequence and is rethrown; the later inits do not run.
QCoro::Task<> runServiceInits(std::vector<ServiceInit> services);

} // namespace tavorin
