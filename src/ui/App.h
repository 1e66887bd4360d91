#pragma once

#include "app/ServiceRegistry.h"

#include <QWidget>

#include <vector>

class QLabel;
class QStackedWidget;

namespace tavorin {

class Router;

// The root view. Shows "loading..." while the service inits run, then the routed page; the
// dialog container sits above both from the start, so dialogs can open during start-up.
// UI thread only.
class App : public QWidget {
    Q_OBJECT
    Q_PROPERTY(bool servicesReady READ servicesReady NOTIFY servicesReadyChanged)

public:
    explicit App(std::vector<ServiceInit> services, QWidget *parent = nullptr);

    // Runs the inits in order; call once, after the view is shown. A failing init leaves the
    // view on "loading..." and goes to the application error handler.
    void start();

    bool servicesReady() const { return m_servicesReady; }
    // Null until the services are ready.
    Router *router() const { return m_router; }
    QWidget *dialogs() const { return m_dialogs; }

signals:
    void servicesReadyChanged(bool ready);

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    QCoro::Task<> initialiseServices();
    void showMainPage();

    std::vector<ServiceInit> m_services;
    bool m_started = false;
    bool m_servicesReady = false;
    QStackedWidget *m_stack = nullptr;
    QLabel *m_loading = nullptr;
    Router *m_router = nullptr;
    QWidget *m_dialogs = nullptr;
};

} // namespace tavorin
