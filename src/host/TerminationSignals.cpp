#include "host/TerminationSignals.h"

#include "app/Log.h"
#include "toolservices/MeasurementService.h"

#include <QCoreApplication>

#ifdef Q_OS_UNIX
#include <QSocketNotifier>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#endif

namespace tavorin {

#ifdef Q_OS_UNIX

namespace {

// [0] written by the handler, [1] read on the UI thread; the watchdog has a pair of its own.
int signalPipe[2] = {-1, -1};
int watchdogPipe[2] = {-1, -1};

} // namespace

void quitOnTerminationSignals() {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0 ||
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, watchdogPipe) != 0)
        return;
    auto *notifier = new QSocketNotifier(signalPipe[1], QSocketNotifier::Read, qApp);
    QObject::connect(notifier, &QSocketNotifier::activated, qApp, [] {
        char byte;
        (void)::read(signalPipe[1], &byte, 1);
        // A second request ends a shutdown that hangs.
        for (const int signal : {SIGTERM, SIGINT, SIGHUP})
            ::signal(signal, SIG_DFL);
        if (MeasurementService::shared().hasUnsavedChanges())
            qCWarning(lcHost) << "ending on a termination request: the measurement changes since the last "
                                 "save are not saved";
        // Not quit(): that closes the window first, which asks about unsaved changes and waits.
        QCoreApplication::exit(0);
    });
    // Runs for the whole process and never touches the application: when the run has not ended
    // within the grace after a request, nothing it could still do is worth the wait.
    std::thread([] {
        char byte;
        while (::read(watchdogPipe[1], &byte, 1) < 0 && errno == EINTR) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kTerminationGraceMsecs));
        static const char message[] = "tavorin: a termination request was not answered in time: ending now\n";
        (void)::write(STDERR_FILENO, message, sizeof message - 1);
        std::fflush(nullptr);
        std::_Exit(0);
    }).detach();
    ::fcntl(signalPipe[0], F_SETFL, O_NONBLOCK);
    ::fcntl(watchdogPipe[0], F_SETFL, O_NONBLOCK);
    struct sigaction action {};
    action.sa_handler = [](int) {
        const int saved = errno;
        const char byte = 1;
        // Async-signal-safe, never blocks.
        (void)::write(signalPipe[0], &byte, 1);
        (void)::write(watchdogPipe[0], &byte, 1);
        errno = saved;
    };
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) // a closed terminal or session too
        ::sigaction(signal, &action, nullptr);
}

#else

void quitOnTerminationSignals() {}

#endif

} // namespace tavorin
