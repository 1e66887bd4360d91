#include "host/Application.h"

#include "app/ErrorRouting.h"
#include "app/Log.h"
#include "host/AppInfo.h"

#include <QFont>
#include <QIcon>

namespace tavorin {

Application::Application(int &argc, char **argv) : QApplication(argc, argv) {
    setIdentity();
    QIcon icon;
    for (int size : {16, 24, 32, 48, 64, 128, 256})
        icon.addFile(QStringLiteral(":/app/icon-%1.png").arg(size), QSize(size, size));
    setWindowIcon(icon);
    // A sans-serif face that also draws Chinese and Japanese: the interface speaks both.
    QFont font = QApplication::font();
    font.setFamilies({QStringLiteral("Noto Sans SC"), QStringLiteral("Noto Sans CJK SC"), QStringLiteral("Noto Sans"),
                      QStringLiteral("Microsoft YaHei"), QStringLiteral("sans-serif")});
    font.setStyleHint(QFont::SansSerif);
    setFont(font);
}

void Application::setIdentity() {
    QCoreApplication::setApplicationName(QString(appinfo::productName));
    QCoreApplication::setApplicationVersion(QString(appinfo::version));
    QCoreApplication::setOrganizationName(QString());
    QGuiApplication::setApplicationDisplayName(QString(appinfo::productName));
    QGuiApplication::setDesktopFileName(QString(appinfo::identifier));
}

bool Application::notify(QObject *receiver, QEvent *event) {
    if (event->type() == QEvent::ContextMenu)
        return true;
    // Handlers and slots catch their own failures (guarded(), runForView, detach): Qt does not
    // support unwinding through its dispatch. Reaching this catch is a fault in a handler; it is
    // logged as such so the viewer keeps running rather than terminating.
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        qCCritical(lcApp) << "a failure escaped to the event loop from an event of type" << event->type();
        handleApplicationError(std::current_exception());
        return true;
    }
}

} // namespace tavorin
