#include "app/DiagnosticLog.h"
#include "app/Log.h"
#include "app/ServiceRegistry.h"
#include "host/Application.h"
#include "host/MainWindow.h"
#include "host/Profile.h"
#include "i18n/Localisation.h"
#include "ui/App.h"

#include <QTimer>

#include <QDir>

int main(int argc, char *argv[]) {
    using namespace tavorin;
    Application application(argc, argv);
    installDiagnosticLog({QDir(Profile::shared().dir()).filePath(QStringLiteral("logs"))});
    qCInfo(lcHost).noquote() << "starting" << QCoreApplication::applicationName()
                             << QCoreApplication::applicationVersion() << "profile" << Profile::shared().dir();

    // The localisation facility comes first: everything after it may translate.
    Localisation::shared();

    MainWindow window(applicationServices());
    window.show();
    // The inits start once the root view is on screen, so "loading..." shows meanwhile.
    QTimer::singleShot(0, window.app(), [&window] { window.app()->start(); });
    return application.exec();
}
