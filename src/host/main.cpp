#include "app/DecodeJournal.h"
#include "app/DiagnosticLog.h"
#include "app/Log.h"
#include "app/Profile.h"
#include "host/Application.h"
#include "host/Composition.h"
#include "host/MainWindow.h"
#include "host/TerminationSignals.h"
#include "i18n/Localisation.h"
#include "store/pacs/PacsRetrieval.h"
#include "toolkit/loading/DecodeWorkers.h"
#include "ui/App.h"

#include <QDir>
#include <QTimer>

namespace {

constexpr int kViewerEndWaitMsecs = 500;

} // namespace

int main(int argc, char *argv[]) {
    using namespace tavorin;
    Application application(argc, argv);
    // Whoever closes the window expects the viewer gone within a second: decodes still running by
    // then are left to the end without teardown.
    toolkit::DecodeWorkersDrain workers(kViewerEndWaitMsecs);
    installDiagnosticLog({QDir(Profile::shared().dir()).filePath(QStringLiteral("logs"))});
    qCInfo(lcHost).noquote() << "starting" << QCoreApplication::applicationName()
                             << QCoreApplication::applicationVersion() << "profile" << Profile::shared().dir();

    // What the last run was decoding when it died decides whether this one prefetches.
    DecodeJournal::shared().open(QDir(Profile::shared().dir()).filePath(QStringLiteral("decode-journal")));
    // Files a killed retrieve received and never stored would hold disk space for good.
    PacsRetrieval::removeLeftovers(Profile::shared().dir());
    quitOnTerminationSignals();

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
