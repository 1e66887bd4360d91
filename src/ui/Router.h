#pragma once

#include <QStackedWidget>
#include <QString>

namespace tavorin {

// The pages of the window: "/" (home, the main screen) and "/about" (a placeholder). Any other
// path resolves to home, as a lookup of an unknown resource falls back to the start page. A page
// is built when first visited and kept.
class Router : public QStackedWidget {
    Q_OBJECT

public:
    explicit Router(QWidget *parent = nullptr);

    // The route name for a path: "about" for "/about", "home" for anything else. One trailing "/"
    // is ignored and percent-escapes are decoded.
    static QString resolve(const QString &path);

    void navigate(const QString &path);
    QString currentRoute() const { return m_route; }

signals:
    void routeChanged(const QString &name);

private:
    QWidget *page(const QString &name);

    QString m_route;
    QWidget *m_home = nullptr;
    QWidget *m_about = nullptr;
};

} // namespace tavorin
