/*
 * Dims a host widget except for an opening around the current step's target, and puts a text box
 * beside it. Nothing is explained until showStep() or next() is called, since the step starts at
 * -1. showStep() fills the box, starts watching the target and calls place(), which works out the
 * opening, the mask, the box position and the arrow side that paintEvent() then draws from. Events
 * of the host and the target reach eventFilter(), which queues another place(). finish() ends the
 * tour once, and after it showStep() and the queued calls do nothing.
 */
#include "ui/kit/TourOverlay.h"

#include <QApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>
#include <QHBoxLayout>

namespace tavorin {

namespace {

constexpr int kPad = 6;      // the opening's margin around its target
constexpr int kGap = 14;     // between the opening and the box (the arrow lives there)
constexpr int kMaxBox = 400; // the box's widest

} // namespace

// The focus widget is remembered in the initialiser list, before showStep() gives the focus to the
// button. The sheet and the box are made as children of the host, so they are siblings of the
// layer and must be stacked, resized, hidden and deleted separately.
TourOverlay::TourOverlay(QWidget *host, QList<TourStepView> steps, QWidget *below)
    : QWidget(host), m_window(host), m_below(below), m_steps(std::move(steps)), m_focusBefore(QApplication::focusWidget()) {
    setObjectName(QStringLiteral("tour-overlay"));
    setAttribute(Qt::WA_NoSystemBackground);
    m_repaint = new QWidget(host);
    m_repaint->setObjectName(QStringLiteral("tour-repaint"));
    // Mouse events pass through the sheet, to the layer where it is dimmed and to the target
    // inside the opening.
    m_repaint->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_repaint->setAttribute(Qt::WA_NoSystemBackground);
    m_box = new QWidget(host);
    m_box->setObjectName(QStringLiteral("tour-box"));
    m_box->setAttribute(Qt::WA_StyledBackground);
    m_box->setStyleSheet(QStringLiteral("#tour-box { background: white; border-radius: 6px; }"
                                        "QLabel { color: #222222; font-size: 16px; background: transparent; }"
                                        "QLabel#tour-count { color: #777777; font-size: 12px; }"
                                        "QPushButton { background: rgb(90, 204, 230); color: white; border: none;"
                                        " border-radius: 4px; padding: 6px 14px; font-size: 14px; }"
                                        "QPushButton:focus { outline: none; border: 1px solid #1a39ff; }"));
    auto *column = new QVBoxLayout(m_box);
    column->setContentsMargins(16, 14, 16, 12);
    column->setSpacing(12);
    m_text = new QLabel(m_box);
    m_text->setObjectName(QStringLiteral("tour-text"));
    m_text->setWordWrap(true);
    // Plain text, so characters such as "<" in a step's words are shown and not read as markup.
    m_text->setTextFormat(Qt::PlainText);
    column->addWidget(m_text);
    auto *row = new QHBoxLayout;
    m_count = new QLabel(m_box);
    m_count->setObjectName(QStringLiteral("tour-count"));
    row->addWidget(m_count);
    row->addStretch(1);
    m_button = new QPushButton(m_box);
    m_button->setObjectName(QStringLiteral("tour-button"));
    m_button->setCursor(Qt::PointingHandCursor);
    row->addWidget(m_button);
    column->addLayout(row);
    connect(m_button, &QPushButton::clicked, this, &TourOverlay::next);
    // The focused button receives the keys, so the filter has to sit on it as well as on the box.
    m_button->installEventFilter(this);
    m_box->installEventFilter(this);
    m_window->installEventFilter(this);
    setGeometry(m_window->rect());
    m_repaint->setGeometry(m_window->rect());
    show();
    m_repaint->show();
    m_box->show();
    stack();
}

// The sheet and the box are not children of the layer, so Qt would leave them in the host. If the
// box is already gone its QPointer is null, and deleting null does nothing.
TourOverlay::~TourOverlay() {
    delete m_box;
    delete m_repaint;
}

void TourOverlay::stack() {
    // The layer, then the box, both under the dialogs' layer when there is one.
    if (m_below) {
        // Each call puts its widget directly beneath m_below, so a later one lands above an
        // earlier one: layer, sheet, box from bottom to top. The raise() calls of the other branch
        // rely on the same order.
        stackUnder(m_below);
        m_repaint->stackUnder(m_below);
        m_box->stackUnder(m_below);
    } else {
        raise();
        m_repaint->raise();
        m_box->raise();
    }
}

// Null before the first step, and when the anchor names no widget, a hidden one or one in a
// separate window. The ancestor test also meets what mapTo() in place() requires.
QWidget *TourOverlay::target() const {
    if (m_step < 0 || m_step >= m_steps.size())
        return nullptr;
    QWidget *found = m_window->findChild<QWidget *>(m_steps[m_step].anchor);
    return found && found->isVisible() && m_window->isAncestorOf(found) ? found : nullptr;
}

void TourOverlay::showStep(int index) {
    if (m_ended || index < 0 || index >= m_steps.size())
        return;
    m_step = index;
    const TourStepView &s = m_steps[index];
    m_text->setText(s.text);
    m_button->setText(s.button);
    // The first of three steps reads "1 / 3"; a tour of one step shows no number.
    m_count->setText(m_steps.size() > 1 ? QStringLiteral("%1 / %2").arg(index + 1).arg(m_steps.size()) : QString());
    if (m_watched)
        m_watched->removeEventFilter(this);
    // The filter moves from the old target to the new one, so a step that has passed no longer
    // causes placing.
    m_watched = target();
    if (m_watched)
        m_watched->installEventFilter(this);
    place();
    m_button->setFocus(Qt::OtherFocusReason);
    emit stepShown(index);
}

// From the initial -1 this shows step 0; on the last step it ends the tour as completed.
void TourOverlay::next() {
    if (m_step + 1 < m_steps.size())
        showStep(m_step + 1);
    else
        finish(true);
}

void TourOverlay::previous() {
    if (m_step > 0)
        showStep(m_step - 1);
}

void TourOverlay::finish(bool completed) {
    if (m_ended)
        return;
    // Set first, so a second call returns early and ended() is emitted once, and so calls of
    // place() still in the queue do nothing.
    m_ended = true;
    m_window->removeEventFilter(this);
    if (m_watched)
        m_watched->removeEventFilter(this);
    hide();
    if (m_box)
        m_box->hide();
    m_repaint->hide();
    if (m_focusBefore)
        m_focusBefore->setFocus(Qt::OtherFocusReason);
    emit ended(completed);
    // finish() can be running inside the button's own click or key event, so deletion waits for
    // the event loop.
    deleteLater();
}

void TourOverlay::place() {
    const QRegion before = QRegion(m_opening).united(m_box->geometry());
    setGeometry(m_window->rect());
    m_repaint->setGeometry(m_window->rect());
    stack();
    QWidget *t = target();
    // The layer starts at the host's origin, so host coordinates serve as its own. A target at
    // (100, 50) of 80 x 30 gives an opening at (94, 44) of 92 x 42, cut to the layer.
    m_opening = t ? QRect(t->mapTo(m_window, QPoint(0, 0)), t->size()).adjusted(-kPad, -kPad, kPad, kPad).intersected(rect())
                  : QRect();
    // A target outside the window (a narrow window hides the end of the tab bar) is no target.
    if (m_opening.isEmpty())
        t = nullptr;
    // Clicks inside the opening reach the target: the layer leaves that region out of itself.
    setMask(m_opening.isEmpty() ? QRegion(rect()) : QRegion(rect()).subtracted(QRegion(m_opening)));

    // Wrapped text: the height follows from the width.
    const int boxWidth = std::min(kMaxBox, std::max(160, width() - 2 * kGap));
    // A layer 300 wide gives a box of 272, one of 1000 gives 400, and one of 100 gives 160.
    // Activating the layout first lets it take in the new texts before it is asked for a height.
    QLayout *layout = m_box->layout();
    layout->activate();
    const int boxHeight = layout->hasHeightForWidth() ? layout->totalHeightForWidth(boxWidth) : m_box->sizeHint().height();
    m_box->setFixedSize(boxWidth, boxHeight);
    const QSize b = m_box->size();
    const TourSide wanted = t ? m_steps[m_step].side : TourSide::None;
    // Checks only the direction in which the box leaves the opening; the clamp below handles the
    // other one.
    const auto fits = [&](TourSide side) {
        switch (side) {
        case TourSide::Right: return m_opening.right() + kGap + b.width() <= width();
        case TourSide::Left: return m_opening.left() - kGap - b.width() >= 0;
        case TourSide::Below: return m_opening.bottom() + kGap + b.height() <= height();
        case TourSide::None: break;
        }
        return true;
    };
    // Below has no opposite and returns itself, so a box too tall for it stays below and is moved
    // up by the clamp.
    const auto opposite = [](TourSide side) {
        return side == TourSide::Right ? TourSide::Left : side == TourSide::Left ? TourSide::Right : side;
    };
    TourSide side = wanted;
    if (!fits(side))
        side = fits(opposite(side)) ? opposite(side) : side;
    QPoint at;
    switch (side) {
    case TourSide::Right:
        at = {m_opening.right() + kGap, m_opening.top()};
        m_arrowTip = {m_opening.right() + 2, m_opening.top() + 20};
        break;
    case TourSide::Left:
        at = {m_opening.left() - kGap - b.width(), m_opening.top()};
        m_arrowTip = {m_opening.left() - 2, m_opening.top() + 20};
        break;
    case TourSide::Below:
        at = {m_opening.center().x() - b.width() / 2, m_opening.bottom() + kGap};
        m_arrowTip = {m_opening.center().x(), m_opening.bottom() + 2};
        break;
    case TourSide::None:
        at = {(width() - b.width()) / 2, (height() - b.height()) / 2};
        break;
    }
    // Inside the window whatever the side.
    at.setX(std::clamp(at.x(), 0, std::max(0, width() - b.width())));
    // The inner max keeps the upper bound from going under 0 when the box is taller than the
    // layer, because std::clamp needs low <= high. The box then starts at the top edge.
    at.setY(std::clamp(at.y(), 0, std::max(0, height() - b.height())));
    m_box->move(at);
    m_box->raise();
    m_placedSide = side;
    update();
    // What the opening shows now, and what it or the box covered before, is drawn anew from
    // beneath. An update of the layer cannot do it (its mask leaves the opening out) nor one of
    // the host (that skips what its opaque panels cover): the unmasked, unpainted sheet above
    // the layer makes everything under those places repaint.
    m_repaint->update(before.united(m_opening));
}

void TourOverlay::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    QPainterPath dim;
    dim.addRect(rect());
    if (!m_opening.isEmpty()) {
        QPainterPath hole;
        hole.addRoundedRect(m_opening, 4, 4);
        dim = dim.subtracted(hole);
    }
    painter.fillPath(dim, QColor(0, 0, 0, 128));
    if (m_placedSide == TourSide::None || m_opening.isEmpty())
        return;
    // The arrow from the box's edge to the opening.
    const QRect box = m_box->geometry();
    QPolygon arrow;
    switch (m_placedSide) {
    // The base lies 1 px inside the box, which covers the seam. Only the y of m_arrowTip is used
    // here and for Left, only its x for Below; the rest comes from the box's edge. With box.left()
    // at 514 the point is at 505.
    case TourSide::Right: arrow << QPoint(box.left() + 1, m_arrowTip.y() - 8) << QPoint(box.left() - 9, m_arrowTip.y()) << QPoint(box.left() + 1, m_arrowTip.y() + 8); break;
    case TourSide::Left: arrow << QPoint(box.right(), m_arrowTip.y() - 8) << QPoint(box.right() + 10, m_arrowTip.y()) << QPoint(box.right(), m_arrowTip.y() + 8); break;
    case TourSide::Below: arrow << QPoint(m_arrowTip.x() - 8, box.top() + 1) << QPoint(m_arrowTip.x(), box.top() - 9) << QPoint(m_arrowTip.x() + 8, box.top() + 1); break;
    case TourSide::None: break;
    }
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::white);
    painter.drawPolygon(arrow);
}

bool TourOverlay::eventFilter(QObject *watched, QEvent *event) {
    if (m_ended)
        return false;
    if ((watched == m_box || watched == m_button) && event->type() == QEvent::KeyPress) {
        switch (static_cast<QKeyEvent *>(event)->key()) {
        case Qt::Key_Escape: finish(false); return true;
        case Qt::Key_Right: next(); return true;
        case Qt::Key_Left: previous(); return true;
        // The focus stays in the box: nothing under the dim takes keys while it shows.
        case Qt::Key_Tab:
        case Qt::Key_Backtab: return true;
        default: break;
        }
    }
    if (watched == m_window || watched == m_watched) {
        switch (event->type()) {
        case QEvent::Resize:
        case QEvent::Move:
        case QEvent::Show:
        case QEvent::Hide:
        case QEvent::LayoutRequest:
            // After the layouts have settled.
            QMetaObject::invokeMethod(this, [this] {
                // The tour may have ended between the queuing and this call, while the layer still
                // awaits deletion.
                if (!m_ended)
                    place();
            }, Qt::QueuedConnection);
            break;
        default: break;
        }
    }
    return false;
}

} // namespace tavorin
