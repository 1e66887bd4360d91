/*
 * Loads the SVG icons from the application's resources once and recolours their source text on
 * request. The constructor stores them under "icon-" plus the file name, names() strips that
 * prefix again, and colourise() works on a copy without touching the stored data.
 */
#include "ui/kit/IconSprite.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <algorithm>

namespace tavorin {

const IconSprite &IconSprite::shared() {
    static const IconSprite sprite;
    return sprite;
}

IconSprite::IconSprite() {
    const QDir dir(QStringLiteral(":/icons"));
    for (const QString &file : dir.entryList({QStringLiteral("*.svg")}, QDir::Files)) {
        QFile f(dir.filePath(file));
        // "zoom.svg" is stored as "icon-zoom"; a file that cannot be opened is left out.
        if (f.open(QIODevice::ReadOnly))
            m_symbols.insert(QStringLiteral("icon-") + file.chopped(4), f.readAll());
    }
}

QStringList IconSprite::names() const {
    QStringList names;
    for (auto it = m_symbols.cbegin(); it != m_symbols.cend(); ++it)
        names << it.key().mid(5);
    std::sort(names.begin(), names.end());
    return names;
}

// Replaces currentColor throughout, with black for an empty colour, and then sets the root's fill
// if one is given. With fill "#fff", a root of width="16" fill="none" becomes width="16"
// fill="#fff"; a root without a fill gets the attribute in front.
QByteArray IconSprite::colourise(const QByteArray &svg, const QString &color, const QString &fill) {
    QByteArray out = svg;
    out.replace("currentColor", (color.isEmpty() ? QStringLiteral("#000000") : color).toUtf8());
    if (!fill.isEmpty()) {
        // The root's fill is what the parts without a fill of their own inherit.
        static const QRegularExpression rootFill(QStringLiteral("(<svg\\b[^>]*?)\\sfill=\"[^\"]*\""));
        QString text = QString::fromUtf8(out);
        // currentColor was already replaced above, so a fill of that name has to be resolved here.
        const QString value = fill == QLatin1String("currentColor") && !color.isEmpty() ? color : fill;
        if (text.contains(rootFill))
            text.replace(rootFill, QStringLiteral("\\1 fill=\"%1\"").arg(value));
        else
            text.replace(QStringLiteral("<svg "), QStringLiteral("<svg fill=\"%1\" ").arg(value));
        out = text.toUtf8();
    }
    return out;
}

} // namespace tavorin
