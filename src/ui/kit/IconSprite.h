#pragma once

#include <QByteArray>
#include <QHash>
#include <QStringList>

namespace tavorin {

// The icon set: one SVG symbol per name, with the id "icon-" + name, drawn for this program.
// Parts meant to take the view's colour are drawn in currentColor. Loaded once from the
// compiled-in resources; read-only afterwards, so any thread may read it.
class IconSprite {
public:
    static const IconSprite &shared();

    // The SVG of the symbol with this id (e.g. "icon-delete"), or an empty array.
    QByteArray symbol(const QString &id) const { return m_symbols.value(id); }
    bool contains(const QString &id) const { return m_symbols.contains(id); }
    // The icon names (without "icon-"), sorted.
    QStringList names() const;

    // The symbol's SVG ready to draw: currentColor becomes `color` and, when `fill` is given, it
    // becomes the fill that the symbol's parts inherit.
    static QByteArray colourise(const QByteArray &svg, const QString &color, const QString &fill);

private:
    IconSprite();
    QHash<QString, QByteArray> m_symbols;
};

} // namespace tavorin
