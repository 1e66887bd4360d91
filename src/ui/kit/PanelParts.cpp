/*
 * Builds the small shared pieces of the side panels: labels, section headers, hoverable icons, a
 * thin scroll bar and a folding caret. The functions that make a widget style it from the palette
 * and give it the caller's widget as parent, which then owns it. Object names matter here, since
 * two of the style sheets select by them. Clicks are left to the caller; the icon's hover colour
 * and the caret's drawing are handled in place.
 */
#include "ui/kit/PanelParts.h"

#include "ui/Palette.h"
#include "ui/kit/SvgIcon.h"

#include <QEvent>
#include <QFrame>

#include <QLabel>
#include <QPainter>
#include <QScrollArea>

namespace tavorin {

QLabel *panelLabel(QWidget *parent, const QString &objectName, int px, bool bold, const QColor &color) {
    auto *l = new QLabel(parent);
    l->setObjectName(objectName);
    l->setTextFormat(Qt::PlainText); // remarks and names are the user's text, never markup
    l->setStyleSheet(QStringLiteral("color: %1; font-size: %2px; font-weight: %3; background: transparent;")
                         .arg(palette::hex(color))
                         .arg(px)
                         .arg(bold ? 700 : 400));
    return l;
}

QFrame *sectionHeader(QWidget *parent, const QString &objectName) {
    auto *header = new QFrame(parent);
    header->setObjectName(objectName);
    // The id selector keeps the background on the header itself; a rule without it would also
    // reach the widgets placed inside.
    header->setStyleSheet(QStringLiteral("#%1 { background: %2; }").arg(objectName, palette::hex(palette::panelPrimary)));
    header->setCursor(Qt::PointingHandCursor);
    return header;
}

SvgIcon *panelIcon(QWidget *parent, const QString &name, int width) {
    auto *icon = new SvgIcon({.name = name, .color = palette::hex(palette::labelSecondary), .width = width}, parent);
    icon->setObjectName(name);
    icon->setCursor(Qt::PointingHandCursor);
    // Qt sends HoverEnter and HoverLeave only to widgets with this attribute, and the filter below
    // depends on them.
    icon->setAttribute(Qt::WA_Hover);
    class Hover : public QObject {
    public:
        using QObject::QObject;
        bool eventFilter(QObject *watched, QEvent *event) override {
            if (event->type() == QEvent::HoverEnter || event->type() == QEvent::HoverLeave)
                static_cast<SvgIcon *>(watched)->setColor(
                    palette::hex(event->type() == QEvent::HoverEnter ? palette::labelPrimary : palette::labelSecondary));
            // False lets the event go on to the icon and to other filters its owner may install.
            return false;
        }
    };
    // The filter is a child of the icon, so it is deleted along with it.
    icon->installEventFilter(new Hover(icon));
    return icon;
}

void styleThinScrollArea(QScrollArea *scroll, const QString &contentName) {
    // The content follows the width of the view; with the horizontal bar off, whatever is wider is
    // cut.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setStyleSheet(
        QStringLiteral("QScrollArea, #%3 { background: transparent; }"
                       "QScrollBar:vertical { background: transparent; width: 8px; margin: 0; border: none; }"
                       "QScrollBar::handle:vertical { background: %1; border-radius: 4px; min-height: 24px; }"
                       "QScrollBar::handle:vertical:hover { background: %2; }"
                       "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; border: none; }"
                       "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: transparent; }")
            .arg(palette::hex(palette::cellDefault.lighter(160)), palette::hex(palette::labelSecondary), contentName));
}

Caret::Caret(QWidget *parent) : QWidget(parent) { setFixedSize(12, 12); }

void Caret::setUp(bool up) {
    m_up = up;
    update();
}

void Caret::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(palette::labelSecondary, 1.6));
    // Both shapes lie in the 12 x 12 box with 2 px free at the sides for the pen: the tip is at y
    // = 8 when down and at y = 4 when flipped.
    const QPolygonF down{QPointF(2, 4), QPointF(6, 8), QPointF(10, 4)};
    const QPolygonF flipped{QPointF(2, 8), QPointF(6, 4), QPointF(10, 8)};
    p.drawPolyline(m_up ? flipped : down);
}

} // namespace tavorin
