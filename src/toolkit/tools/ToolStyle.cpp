#include "toolkit/tools/ToolStyle.h"

#include <QRegularExpression>

namespace tavorin::toolkit {

namespace {

ToolStyle &style() {
    static ToolStyle s;
    return s;
}

QString cssColor(const QColor &c) {
    return c.alpha() == 255 ? QStringLiteral("rgb(%1,%2,%3)").arg(c.red()).arg(c.green()).arg(c.blue())
                            : QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alphaF());
}

// The colour keys and where they live.
const std::pair<const char *, QColor ToolStyle::*> kColors[] = {
    {"color", &ToolStyle::color},
    {"colorHighlighted", &ToolStyle::colorHighlighted},
    {"colorLocked", &ToolStyle::colorLocked},
    {"colorSelected", &ToolStyle::colorSelected},
    {"textBoxColor", &ToolStyle::textBoxColor},
    {"textBoxColorHighlighted", &ToolStyle::textBoxColorHighlighted},
    {"textBoxColorLocked", &ToolStyle::textBoxColorLocked},
    {"textBoxColorSelected", &ToolStyle::textBoxColorSelected},
};

} // namespace

std::optional<QColor> parseCssColor(const QString &text) {
    static const QRegularExpression rgb(
        QStringLiteral(R"(^\s*rgba?\(\s*(\d+)\s*,\s*(\d+)\s*,\s*(\d+)\s*(?:,\s*([0-9.]+)\s*)?\)\s*$)"));
    const QRegularExpressionMatch m = rgb.match(text);
    if (m.hasMatch()) {
        const auto channel = [&](int i) { return std::clamp(m.captured(i).toInt(), 0, 255); };
        QColor c(channel(1), channel(2), channel(3));
        if (m.capturedLength(4) > 0)
            c.setAlphaF(std::clamp(m.captured(4).toFloat(), 0.0f, 1.0f));
        return c;
    }
    const QColor named = QColor::fromString(text.trimmed());
    return named.isValid() ? std::optional<QColor>(named) : std::nullopt;
}

QVariantMap defaultToolStyle() {
    QVariantMap map;
    for (const auto &[key, member] : kColors)
        map.insert(QLatin1String(key), cssColor(style().*member));
    map.insert(QStringLiteral("textBoxFontSize"), QStringLiteral("%1px").arg(style().textBoxFontSize));
    map.insert(QStringLiteral("lineWidth"), QString::number(style().lineWidth));
    return map;
}

void setDefaultToolStyle(const QVariantMap &values) {
    ToolStyle &s = style();
    for (const auto &[key, member] : kColors)
        if (values.contains(QLatin1String(key)))
            if (const std::optional<QColor> c = parseCssColor(values.value(QLatin1String(key)).toString()))
                s.*member = *c;
    bool ok = false;
    QString font = values.value(QStringLiteral("textBoxFontSize")).toString();
    font.remove(QStringLiteral("px"));
    if (const int size = font.trimmed().toInt(&ok); ok && size > 0)
        s.textBoxFontSize = size;
    if (const double width = values.value(QStringLiteral("lineWidth")).toString().toDouble(&ok); ok && width > 0)
        s.lineWidth = width;
}

const ToolStyle &toolStyle() { return style(); }

} // namespace tavorin::toolkit
