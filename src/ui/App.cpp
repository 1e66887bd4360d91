/*
 * Builds the root widget as a stack whose first page is a loading label. Starting it launches a
 * coroutine that runs the service inits and, once they have all completed, adds the router as a
 * second page and switches to it. The dialog service gets its host in the constructor, before the
 * inits run.
 */
#include "ui/App.h"

#include "app/Async.h"
#include "app/DecodeJournal.h"
#include "app/Log.h"
#include "i18n/Localisation.h"
#include "ui/DialogService.h"
#include "ui/Router.h"

#include <QLabel>
#include <QPointer>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace tavorin {

App::App(std::vector<ServiceInit> services, QWidget *parent) : QWidget(parent), m_services(std::move(services)) {
    setObjectName(QStringLiteral("app"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_stack = new QStackedWidget(this);
    m_loading = new QLabel(QStringLiteral("loading..."), m_stack);
    m_loading->setObjectName(QStringLiteral("loading"));
    m_loading->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    m_stack->addWidget(m_loading);
    layout->addWidget(m_stack);

    // Dialogs are children of this transparent layer so they stack above every page.
    m_dialogs = new QWidget(this);
    m_dialogs->setObjectName(QStringLiteral("dialogs"));
    m_dialogs->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_dialogs->setAttribute(Qt::WA_NoSystemBackground);
    m_dialogs->raise();
    DialogService::shared().setOverlayHost(this);
}

void App::start() {
    // The inits are moved out of m_services by the first run, so a second run would have nothing
    // valid to work on.
    if (m_started)
        return;
    m_started = true;
    runForView(initialiseServices());
}

QCoro::Task<> App::initialiseServices() {
    QPointer<App> self(this); // the services outlive the view; the view may go first
    QCoro::Task<> inits = runServiceInits(std::move(m_services)); // named: see Async.h
    co_await inits;
    // The view may have been destroyed during the await; touching any member then would use freed
    // memory.
    if (self)
        showMainPage();
}

void App::showMainPage() {
    m_router = new Router(m_stack);
    m_router->navigate(QStringLiteral("/"));
    m_stack->addWidget(m_router);
    m_stack->setCurrentWidget(m_router);
    m_dialogs->raise();
    // Set before the signal, so a slot that reads servicesReady() already gets true.
    m_servicesReady = true;
    emit servicesReadyChanged(true);
    if (DecodeJournal::shared().previousRunEndedInDecoding()) {
        qCInfo(lcApp) << "telling the user that the automatic prefetch is off";
        DialogService::shared().showErrorToast(Localisation::shared().translate(QStringLiteral("message.previousRunEnded")));
    }
}

void App::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    // m_dialogs is in no layout, so its size has to follow the window by hand.
    m_dialogs->setGeometry(rect());
}

} // namespace tavorin
