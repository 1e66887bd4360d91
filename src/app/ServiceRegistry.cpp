/*
 * Starts the application's services strictly in list order, so a later one may rely on those
 * before it.
 */
#include "app/ServiceRegistry.h"

#include "app/Log.h"

#include <QElapsedTimer>

namespace tavorin {

// The list is taken by value so that the coroutine owns it across suspensions, whatever the caller
// does with its own copy.
QCoro::Task<> runServiceInits(std::vector<ServiceInit> services) {
    for (const ServiceInit &service : services) {
        QElapsedTimer timer;
        timer.start();
        try {
            QCoro::Task<> init = service.init(); // named: see Async.h
            co_await init;
        } catch (...) {
            qCCritical(lcApp).noquote() << service.name << "init failed; the later services stay uninitialised";
            throw;
        }
        qCDebug(lcApp).noquote() << service.name << "ready in" << timer.elapsed() << "ms";
    }
}

} // namespace tavorin
