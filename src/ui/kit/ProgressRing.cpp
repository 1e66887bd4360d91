/*
 * Paints a percentage as a ring with the number in its middle; a changed value is stored and a
 * repaint scheduled.
 */
#include "ui/kit/ProgressRing.h"

#include "ui/Palette.h"

#include <QPainter>

namespace tavorin {

ProgressRing::ProgressRing(int size, const QColor &stroke, const QColor &track, QWidget *parent)
    : QWidget(parent), m_stroke(stroke), m_track(track) {
    setObjectName(QStringLiteral("progressRing"));
    setFixedSize(size, size);
}

void ProgressRing::setPercent(int percent) {
    if (percent == m_percent)
        return;
    m_percent = percent;
    update();
}

void ProgressRing::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The 4 px pen reaches 2 px outside its line, so the 3 px inset keeps it within the widget.
    const QRectF ring = QRectF(rect()).adjusted(3, 3, -3, -3);
    p.setPen(QPen(m_track, 4));
    p.drawEllipse(ring);
    p.setPen(QPen(m_stroke, 4));
    // Angles are in sixteenths of a degree, counter-clockwise from three o'clock, so a negative
    // span runs clockwise: 50 percent gives -2880, half a turn.
    p.drawArc(ring, 90 * 16, -int(m_percent * 3.6 * 16));
    p.setPen(palette::primary);
    QFont f = font();
    f.setPixelSize(10);
    p.setFont(f);
    p.drawText(rect(), Qt::AlignCenter, QString::number(m_percent) + QLatin1Char('%'));
}

} // namespace tavorin
