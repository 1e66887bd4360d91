#include "ui/Router.h"

#include "app/Async.h"
#include "i18n/Localisation.h"
#include "imaging/ViewportGridService.h"
#include "ui/DialogService.h"
#include "ui/viewing/StackView.h"

#include <QHBoxLayout>
#include <QPushButton>

#include <QLabel>
#include <QUrl>
#include <QVBoxLayout>

namespace tavorin {

namespace {

// The main screen until its panels exist: import, the layout of the stack grid, and the grid.
QWidget *makeHomePage() {
    auto *page = new QWidget;
    page->setObjectName(QStringLiteral("index"));
    page->setStyleSheet(QStringLiteral("#index { background: #111; } QPushButton { padding: 4px 10px; }"));
    auto *layout = new QVBoxLayout(page);
    layout->setContentsMargins(4, 4, 4, 4);
    auto *bar = new QHBoxLayout;
    auto *import = new QPushButton(Localisation::shared().translate(QStringLiteral("leftPanel.importFiles")), page);
    import->setObjectName(QStringLiteral("importButton"));
    DialogService::shared().useFileAdd(import);
    QObject::connect(import, &QPushButton::clicked, page, [] { DialogService::shared().showFilesSelectDialog(); });
    bar->addWidget(import);
    for (int n = 1; n <= 3; ++n) {
        auto *button = new QPushButton(QStringLiteral("%1 x %1").arg(n), page);
        button->setObjectName(QStringLiteral("layout%1x%1").arg(n));
        QObject::connect(button, &QPushButton::clicked, page, guarded([n](bool) { ViewportGridService::shared().updateGrid({n, n}); }));
        bar->addWidget(button);
    }
    bar->addStretch();
    layout->addLayout(bar);
    layout->addWidget(new StackGrid(page), 1);
    return page;
}

// The "about" route's page: one clickable line that does nothing.
QWidget *makeAboutPage() {
    auto *page = new QWidget;
    page->setObjectName(QStringLiteral("login"));
    auto *layout = new QVBoxLayout(page);
    auto *line = new QLabel(QStringLiteral("点我测试"), page);
    line->setObjectName(QStringLiteral("aboutLine"));
    line->setCursor(Qt::PointingHandCursor);
    layout->addWidget(line, 0, Qt::AlignLeft | Qt::AlignTop);
    return page;
}

} // namespace

Router::Router(QWidget *parent) : QStackedWidget(parent) { setObjectName(QStringLiteral("router")); }

QString Router::resolve(const QString &path) {
    QString p = path;
    if (p.endsWith(QLatin1Char('/')))
        p.chop(1);
    p = QUrl::fromPercentEncoding(p.toUtf8());
    return p == QLatin1String("/about") ? QStringLiteral("about") : QStringLiteral("home");
}

void Router::navigate(const QString &path) {
    const QString name = resolve(path);
    setCurrentWidget(page(name));
    if (name != m_route) {
        m_route = name;
        emit routeChanged(name);
    }
}

QWidget *Router::page(const QString &name) {
    QWidget *&slot = name == QLatin1String("about") ? m_about : m_home;
    if (!slot) {
        slot = name == QLatin1String("about") ? makeAboutPage() : makeHomePage();
        addWidget(slot);
    }
    return slot;
}

} // namespace tavorin
