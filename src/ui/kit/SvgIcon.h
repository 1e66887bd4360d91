#pragma once

#include <QColor>
#include <QIcon>
#include <QWidget>

#include <optional>

namespace tavorin {

// Draws the sprite symbol "icon-" + name (more exactly prefix + "-" + name) at width x height,
// in `color`; `fill` is what the symbol's parts without a fill of their own take. An unknown
// symbol draws nothing. Decoration only: not focusable and without an accessible name.
class SvgIcon : public QWidget {
    Q_OBJECT

public:
    struct Props {
        QString prefix = QStringLiteral("icon");
        QString name;
        QString color;
        QString fill;
        int width = 16;
        std::optional<int> height; // defaults to width
    };

    explicit SvgIcon(Props props, QWidget *parent = nullptr);

    const Props &props() const { return m_props; }
    void setProps(Props props);
    void setColor(const QString &color);
    // Turns the drawing about its centre, in degrees (clockwise).
    void setRotation(qreal degrees);
    qreal rotation() const { return m_rotation; }

    // "icon-delete" for the name "delete".
    QString symbolId() const { return symbolId(m_props); }
    static QString symbolId(const Props &props) { return props.prefix + QLatin1Char('-') + props.name; }

    // The icon as an image, for buttons and menus; a null image for an unknown symbol.
    static QImage render(const Props &props, qreal devicePixelRatio = 1.0);
    static QIcon icon(const Props &props);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    Props m_props;
    qreal m_rotation = 0;
};

} // namespace tavorin
