#include "ui/Router.h"

#include <QLabel>
#include <QUrl>
#include <QVBoxLayout>

namespace tavorin {

namespace {

// Placeholder of the main screen until its panels exist.
QWidget *makeHomePage() {
    auto *page = new QWidget;
    page->setObjectName(QStringLiteral("index"));
    auto *layout = new QVBoxLayout(page);
    auto *label = new QLabel(QStringLiteral("Tavorin"), page);
    label->setObjectName(QStringLiteral("homePlaceholder"));
    label->setAlignment(Qt::AlignCenter);
    layout->addWidget(label);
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
