#include "host/MainWindow.h"

#include "host/AppInfo.h"
#include "ui/App.h"

#include <QIcon>
#include <QLayout>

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

} // namespace tavorin
