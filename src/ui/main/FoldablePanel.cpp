/*
 * Runs a side panel that folds to a narrow strip. A release on the handle reaches eventFilter,
 * which calls toggleFolded; this flips the state, shows or hides the content and starts two
 * animations of equal length, one for the width and one for the handle's angle. Each width step
 * resizes the panel, and resizeEvent then puts the handle back at its edge.
 */
#include "ui/main/FoldablePanel.h"

#include "ui/Palette.h"
#include "ui/kit/SvgIcon.h"

#include <QEvent>
#include <QMouseEvent>
#include <QPropertyAnimation>
#include <QVBoxLayout>
#include <QVariantAnimation>

namespace tavorin {

FoldablePanel::FoldablePanel(Side side, int width, QWidget *parent) : QWidget(parent), m_side(side), m_width(width) {
    setFixedWidth(width);
    setAutoFillBackground(true);
    QPalette p = palette();
    p.setColor(QPalette::Window, palette::panelSecondary);
    setPalette(p);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 12);
    layout->setSpacing(0);
    m_handle = new SvgIcon({.name = QStringLiteral("icon-fold-right"), .color = palette::hex(palette::labelSecondary), .width = 16}, this);
    m_handle->setObjectName(QStringLiteral("foldHandle"));
    m_handle->setCursor(Qt::PointingHandCursor);
    m_handle->setAttribute(Qt::WA_Hover);
    m_handle->installEventFilter(this);
    // The property is found by its name, so this string and the Q_PROPERTY must stay the same.
    m_animation = new QPropertyAnimation(this, "panelWidth", this);
    m_animation->setDuration(kAnimationMs);
    m_animation->setEasingCurve(QEasingCurve::InOutQuad);
    turnHandle(false);
}

void FoldablePanel::setContent(QWidget *content) {
    m_content = content;
    static_cast<QVBoxLayout *>(layout())->addWidget(content, 1);
    // The handle is not in the layout, and content added later would lie on top of it and take its
    // clicks.
    m_handle->raise();
}

void FoldablePanel::toggleFolded() {
    m_folded = !m_folded;
    if (m_content)
        m_content->setVisible(!m_folded);
    m_animation->stop();
    // Starting from the present width lets a click in mid-fold turn back without a jump: caught at
    // 120 px, the panel goes on from 120.
    m_animation->setStartValue(width());
    m_animation->setEndValue(m_folded ? kFoldedWidth : m_width);
    m_animation->start();
    turnHandle(true);
    emit foldedChanged(m_folded);
}

void FoldablePanel::turnHandle(bool animate) {
    // The icon points the way the panel will move.
    const qreal target = m_side == Side::Left ? (m_folded ? 0 : 180) : (m_folded ? 180 : 0);
    const auto apply = [this](qreal angle) {
        m_handleAngle = angle;
        m_handle->setRotation(angle);
    };
    if (!animate) {
        apply(target);
        return;
    }
    auto *turn = new QVariantAnimation(this);
    turn->setDuration(kAnimationMs);
    turn->setStartValue(m_handleAngle);
    turn->setEndValue(target);
    connect(turn, &QVariantAnimation::valueChanged, this, [apply](const QVariant &v) { apply(v.toReal()); });
    // The turn deletes itself at its end, so no member refers to it.
    turn->start(QAbstractAnimation::DeleteWhenStopped);
}

void FoldablePanel::placeHandle() {
    // Half the 16 px handle is taken off to centre it: a height of 600 gives y = 292. A left panel
    // folded to 20 px has it at x = 4.
    const int y = height() / 2 - 8;
    const int x = m_side == Side::Left ? width() - 16 : 2;
    m_handle->setGeometry(x, y, 16, 16);
    m_handle->raise();
}

void FoldablePanel::resizeEvent(QResizeEvent *) { placeHandle(); }

bool FoldablePanel::eventFilter(QObject *watched, QEvent *event) {
    if (watched == m_handle) {
        if (event->type() == QEvent::MouseButtonRelease) {
            toggleFolded();
            return true;
        }
        if (event->type() == QEvent::Enter)
            m_handle->setColor(palette::hex(palette::labelPrimary));
        if (event->type() == QEvent::Leave)
            m_handle->setColor(palette::hex(palette::labelSecondary));
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace tavorin
