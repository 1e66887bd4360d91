/*
 * Draws a named symbol of the icon set, either in a widget or into an image. Both ways meet in
 * paintSymbol, which looks the symbol up, puts the colours in and renders it. The SVG is parsed
 * anew at each paint, so a setter only has to store its value and ask for a repaint.
 */
#include "ui/kit/SvgIcon.h"

#include "ui/kit/IconSprite.h"

#include <QPainter>
#include <QSvgRenderer>

namespace tavorin {

namespace {

QSize iconSize(const SvgIcon::Props &props) { return {props.width, props.height.value_or(props.width)}; }

void paintSymbol(QPainter &painter, const SvgIcon::Props &props, const QRectF &target) {
    const QByteArray svg = IconSprite::shared().symbol(SvgIcon::symbolId(props));
    if (svg.isEmpty())
        return;
    QSvgRenderer renderer(IconSprite::colourise(svg, props.color, props.fill));
    renderer.setAspectRatioMode(Qt::KeepAspectRatio);
    renderer.render(&painter, target);
}

} // namespace

SvgIcon::SvgIcon(Props props, QWidget *parent) : QWidget(parent), m_props(std::move(props)) {
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_TranslucentBackground);
    setFixedSize(iconSize(m_props));
    setAccessibleName(QString());
}

void SvgIcon::setProps(Props props) {
    m_props = std::move(props);
    setFixedSize(iconSize(m_props));
    update();
}

void SvgIcon::setColor(const QString &color) {
    m_props.color = color;
    update();
}

QSize SvgIcon::sizeHint() const { return iconSize(m_props); }

void SvgIcon::setRotation(qreal degrees) {
    m_rotation = degrees;
    update();
}

void SvgIcon::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (m_rotation != 0) {
        // The origin moves to the centre for the turn and back again, so the icon turns in place
        // instead of around its top left corner.
        const QSizeF half = QSizeF(iconSize(m_props)) / 2;
        painter.translate(half.width(), half.height());
        painter.rotate(m_rotation);
        painter.translate(-half.width(), -half.height());
    }
    paintSymbol(painter, m_props, QRectF(QPointF(0, 0), QSizeF(iconSize(m_props))));
}

QImage SvgIcon::render(const Props &props, qreal devicePixelRatio) {
    if (!IconSprite::shared().contains(symbolId(props)))
        return {};
    const QSize size = iconSize(props);
    // The buffer counts device pixels, while painting stays in logical ones: a 16 px icon at ratio
    // 2 gets 32 x 32 pixels and is still drawn into 16 x 16.
    QImage image(size * devicePixelRatio, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(devicePixelRatio);
    // A new QImage has undefined contents, which would show through around the symbol.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    paintSymbol(painter, props, QRectF(QPointF(0, 0), QSizeF(size)));
    return image;
}

QIcon SvgIcon::icon(const Props &props) {
    QIcon icon;
    for (qreal dpr : {1.0, 2.0})
        icon.addPixmap(QPixmap::fromImage(render(props, dpr)));
    return icon;
}

} // namespace tavorin
