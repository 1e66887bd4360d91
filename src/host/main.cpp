#include "app/DecodeJournal.h"
#include "app/DiagnosticLog.h"
#include "app/Log.h"
#include "app/Profile.h"
#include "host/Application.h"
#include "host/Composition.h"
#include "host/MainWindow.h"
#include "i18n/Localisation.h"
#include "store/pacs/PacsRetrieval.h"
#include "toolservices/MeasurementService.h"
#include "toolkit/loading/DecodeWorkers.h"
#include "ui/App.h"

#include <QDir>
#include <QTimer>


#ifdef Q_OS_UNIX
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int signalPipe[2] = {-1, -1};

// A termination request (logout, kill, Ctrl+C, a closed terminal) ends the run as closing the
// window does, but asks nothing: no one may be there to answer, and a question left up would keep
// the viewer running. Unsaved measurement changes are dropped, the stored report kept as saved.
void quitOnTerminationSignals() {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0)
        return;
    auto *notifier = new QSocketNotifier(signalPipe[1], QSocketNotifier::Read, qApp);
    QObject::connect(notifier, &QSocketNotifier::activated, qApp, [] {
        char byte;
        (void)::read(signalPipe[1], &byte, 1);
        // A second request ends a shutdown that hangs.
        for (const int signal : {SIGTERM, SIGINT, SIGHUP})
            ::signal(signal, SIG_DFL);
        if (tavorin::MeasurementService::shared().hasUnsavedChanges())
            qCWarning(lcHost) << "ending on a termination request: the measurement changes since the last "
                                          "save are not saved";
        // Not quit(): that closes the window first, which asks about unsaved changes and waits.
        QCoreApplication::exit(0);
    });
    ::fcntl(signalPipe[0], F_SETFL, O_NONBLOCK);
    struct sigaction action {};
    action.sa_handler = [](int) {
        const int saved = errno;
        const char byte = 1;
        (void)::write(signalPipe[0], &byte, 1); // async-signal-safe, never blocks
        errno = saved;
    };
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) // a closed terminal or session too
        ::sigaction(signal, &action, nullptr);
}

} // namespace
#endif

int main(int argc, char *argv[]) {
    using namespace tavorin;
    Application application(argc, argv);
    toolkit::DecodeWorkersDrain workers;
    installDiagnosticLog({QDir(Profile::shared().dir()).filePath(QStringLiteral("logs"))});
    qCInfo(lcHost).noquote() << "starting" << QCoreApplication::applicationName()
                             << QCoreApplication::applicationVersion() << "profile" << Profile::shared().dir();

    // What the last run was decoding when it died decides whether this one prefetches.
    DecodeJournal::shared().open(QDir(Profile::shared().dir()).filePath(QStringLiteral("decode-journal")));
    // Files a killed retrieve received and never stored would hold disk space for good.
    PacsRetrieval::removeLeftovers(Profile::shared().dir());
#ifdef Q_OS_UNIX
    quitOnTerminationSignals();
#endif

    // The localisation facility comes first: everything after it may translate.
    Localisation::shared();
    assembleViewer();

    MainWindow window(servicesInStartupOrder());
    window.show();
    // The inits start once the root view is on screen, so "loading..." shows meanwhile.
    QTimer::singleShot(0, window.app(), [&window] { window.app()->start(); });
    const int status = application.exec();
    // The journal stays open while the last decodes end: one that crashes is still recorded.
    workers.drain();
    DecodeJournal::shared().close(); // a normal end
    qCInfo(lcHost) << "exiting with status" << status;
    return workers.exit(status);
}
