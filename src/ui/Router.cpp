/*
 * Turns a path into one of two route names, shows that route's page and announces the change.
 * navigate() drives it: resolve() picks the name, page() supplies the widget, and the signal comes
 * last.
 */
#include "ui/Router.h"

#include "ui/main/MainScreen.h"


#include <QLabel>
#include <QUrl>
#include <QVBoxLayout>

namespace tavorin {

namespace {

// The main screen.
QWidget *makeHomePage() { return new MainScreen; }

// The "about" route's page: one clickable line that does nothing.
QWidget *makeAboutPage() {
    auto *page = new QWidget;
    page->setObjectName(QStringLiteral("login"));
    auto *layout = new QVBoxLayout(page);
    // English: "click me to test"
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
    // Chopped before decoding, so only a literal slash counts: "/about/" gives "about", but
    // "/about%2F" decodes to "/about/" and gives "home".
    if (p.endsWith(QLatin1Char('/')))
        p.chop(1);
    p = QUrl::fromPercentEncoding(p.toUtf8());
    return p == QLatin1String("/about") ? QStringLiteral("about") : QStringLiteral("home");
}

void Router::navigate(const QString &path) {
    const QString name = resolve(path);
    setCurrentWidget(page(name));
    // m_route starts empty, so the first navigation emits too; listeners run with the page already
    // current.
    if (name != m_route) {
        m_route = name;
        emit routeChanged(name);
    }
}

QWidget *Router::page(const QString &name) {
    // A reference to the member itself, so the assignment below keeps the new page for later
    // visits.
    QWidget *&slot = name == QLatin1String("about") ? m_about : m_home;
    if (!slot) {
        slot = name == QLatin1String("about") ? makeAboutPage() : makeHomePage();
        addWidget(slot);
    }
    return slot;
}

} // namespace tavorin
