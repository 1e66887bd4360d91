#include "host/MainWindow.h"

#include "app/Async.h"
#include "host/AppInfo.h"
#include "toolservices/MeasurementService.h"
#include "ui/App.h"
#include "ui/measurements/CloseQuestion.h"

#include <QCloseEvent>
#include <QIcon>
#include <QLayout>
#include <QPointer>

namespace tavorin {

MainWindow::MainWindow(std::vector<ServiceInit> services, QWidget *parent) : QMainWindow(parent) {
    setObjectName(QString(appinfo::mainWindowLabel));
    setWindowTitle(QString(appinfo::productName));
    setWindowIcon(QIcon(QStringLiteral(":/app/icon-32.png")));
    setAcceptDrops(false);
    setContextMenuPolicy(Qt::NoContextMenu);
    resize(innerSize);
    m_app = new App(std::move(services), this);
    setCentralWidget(m_app);
    // No minimum size: a narrower window cuts the page off instead of refusing to shrink.
    layout()->setSizeConstraint(QLayout::SetNoConstraint);
}

void MainWindow::closeEvent(QCloseEvent *event) {
    MeasurementService &measurements = MeasurementService::shared();
    // A drawing whose remark is being asked for is answered first: closing under it would drop it.
    if (!m_closeAllowed && measurements.isAskingForRemark()) {
        event->ignore();
        return;
    }
    if (m_closeAllowed || !measurements.hasUnsavedChanges()) {
        event->accept();
        return;
    }
    event->ignore();
    if (m_asking)
        return; // the question is already up
    m_asking = true;
    runForView([](QPointer<MainWindow> window) -> QCoro::Task<> {
        // Whatever the outcome, a later close may ask again.
        struct Done {
            QPointer<MainWindow> window;
            ~Done() {
                if (window)
                    window->m_asking = false;
            }
        } done{window};
        QCoro::Task<bool> asking = mayCloseWithMeasurements();
        const bool allowed = co_await asking;
        if (!window)
            co_return;
        if (allowed) {
            window->m_closeAllowed = true;
            window->close();
        }
    }(this));
}

} // namespace tavorin
