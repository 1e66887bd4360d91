/*
 * Shows short messages over a host widget, stacked from the top and centred, each closing itself
 * when its countdown ends. A toast keeps its own time: hovering it or leaving the application
 * stores what is left of the countdown, and coming back continues from there. Timeout, click,
 * close button and action all end in Toast::close(), whose closed signal makes the stack forget
 * the toast and move the others up. The stack itself stays hidden; it owns the order and the
 * positions, which it works out again when the host or the bar above the toasts changes.
 */
#include "ui/kit/Toasts.h"

#include "ui/kit/Countdown.h"

#include <QEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QToolButton>

namespace tavorin {

Toast::Toast(Kind kind, const QString &text, QWidget *parent) : QFrame(parent), m_kind(kind) {
    setObjectName(kind == Kind::Success   ? QStringLiteral("toast-success")
                  : kind == Kind::Warning ? QStringLiteral("toast-warning")
                                          : QStringLiteral("toast-error"));
    setAttribute(Qt::WA_StyledBackground);
    setCursor(Qt::PointingHandCursor);
    // The rule selects by objectName(), so the name has to be set before this line. The id keeps
    // the background on the frame itself.
    setStyleSheet(QStringLiteral("#%1 { background: %2; border-radius: 6px; } QLabel { color: white; font-size: 14px; }"
                                 "QToolButton { color: white; border: none; background: transparent; font-size: 14px; }")
                      .arg(objectName(), kind == Kind::Success   ? QStringLiteral("rgb(46, 204, 113)")
                                         : kind == Kind::Warning ? QStringLiteral("rgb(230, 145, 20)")
                                                                 : QStringLiteral("rgb(255, 76, 76)")));
    auto *row = m_row = new QHBoxLayout(this);
    row->setContentsMargins(14, 10, 8, 10);
    m_text = new QLabel(text, this);
    m_text->setWordWrap(true);
    m_text->setMaximumWidth(420);
    auto *closeButton = new QToolButton(this);
    closeButton->setObjectName(QStringLiteral("toastClose"));
    closeButton->setText(QStringLiteral("✕"));
    connect(closeButton, &QToolButton::clicked, this, &Toast::close);
    row->addWidget(m_text, 1);
    row->addWidget(closeButton, 0, Qt::AlignTop);
    m_timer = new Countdown(this);
    connect(m_timer, &Countdown::finished, this, &Toast::close);
    qApp->installEventFilter(this); // window activation pauses and resumes the count
    // Without this test a toast raised in the background would run out unseen. It then starts
    // paused, and ApplicationActivate starts the count. With no focus window at all it counts at
    // once.
    if (QGuiApplication::applicationState() == Qt::ApplicationActive || !QGuiApplication::focusWindow())
        m_timer->start(m_remaining);
    else
        m_paused = true;
}

QString Toast::text() const { return m_text->text(); }

void Toast::addAction(const QString &text, std::function<void()> run) {
    auto *button = new QToolButton(this);
    button->setObjectName(QStringLiteral("toastAction"));
    button->setText(text);
    button->setCursor(Qt::PointingHandCursor);
    button->setStyleSheet(QStringLiteral("QToolButton { font-weight: 700; text-decoration: underline; }"));
    // The flag is set before close(), so receivers of closed() already see it. `run` must not
    // delete the toast outright, as close() still uses it afterwards.
    connect(button, &QToolButton::clicked, this, [this, run = std::move(run)] {
        m_tookAction = true;
        run();
        close();
    });
    // Index 1 is right after the text, so a later action lands left of an earlier one: adding A,
    // then B gives text, B, A, ✕.
    m_row->insertWidget(1, button, 0, Qt::AlignVCenter);
    // The layout would show it only later, and a hidden button takes no room: the text's height
    // would be measured for the width it has without the button.
    button->setVisible(isVisible());
    ++m_actions;
    fitToContent();
}

void Toast::fitToContent() {
    adjustSize();
    // A child's adjustSize() takes the wrapped label's own guess of its height, made for a width
    // other than the one the row leaves it: the lines below it were cut off.
    if (hasHeightForWidth())
        resize(width(), heightForWidth(width()));
}

// A stopped Countdown reports 0, so while paused the stored value is the one that counts.
int Toast::remainingMs() const { return m_paused ? m_remaining : m_timer->remainingMs(); }

void Toast::restart() {
    m_remaining = kLifetimeMs;
    // A paused toast only gets its full time back; resume() starts it.
    if (!m_paused)
        m_timer->start(m_remaining);
}

void Toast::pause() {
    if (m_paused)
        return;
    m_remaining = m_timer->remainingMs();
    m_timer->stop();
    m_paused = true;
}

void Toast::resume() {
    // Activating the application under a resting pointer must not restart the count; leaveEvent()
    // clears the flag first and then resumes.
    if (!m_paused || m_hovered)
        return;
    m_paused = false;
    m_timer->start(m_remaining);
}

void Toast::close() {
    m_timer->stop();
    emit closed(this);
    // Deletion waits for the event loop, because close() runs inside signals and mouse events of
    // the toast and its children.
    deleteLater();
}

void Toast::enterEvent(QEnterEvent *) {
    m_hovered = true;
    pause();
}

void Toast::leaveEvent(QEvent *) {
    m_hovered = false;
    resume();
}

void Toast::mouseReleaseEvent(QMouseEvent *) { close(); }

bool Toast::eventFilter(QObject *, QEvent *event) {
    if (event->type() == QEvent::ApplicationDeactivate)
        pause();
    else if (event->type() == QEvent::ApplicationActivate)
        resume();
    return false;
}

ToastStack::ToastStack(QWidget *host) : QWidget(host) {
    setObjectName(QStringLiteral("toasts"));
    setAttribute(Qt::WA_TransparentForMouseEvents, false);
    host->installEventFilter(this);
    hide();
}

Toast *ToastStack::show(Toast::Kind kind, const QString &text) {
    // The host is the parent, not the stack: children of the hidden stack would never be visible.
    auto *toast = new Toast(kind, text, parentWidget());
    m_toasts << toast;
    connect(toast, &Toast::closed, this, [this](Toast *t) {
        m_toasts.removeAll(t);
        layoutToasts();
    });
    toast->show();
    layoutToasts();
    return toast;
}

void ToastStack::keepBelow(QWidget *bar) {
    if (m_bar)
        m_bar->removeEventFilter(this);
    m_bar = bar;
    if (bar)
        bar->installEventFilter(this);
    layoutToasts();
}

void ToastStack::layoutToasts() {
    QWidget *host = parentWidget();
    int y = 16;
    // mapTo() needs the host to be an ancestor of the bar. A bar at y 0 with height 48 puts the
    // first toast at 56; without a visible bar it sits at 16, and one 40 high puts the next at 64.
    if (m_bar && m_bar->isVisible() && host->isAncestorOf(m_bar))
        y = m_bar->mapTo(host, QPoint(0, m_bar->height())).y() + 8;
    for (Toast *toast : m_toasts) {
        toast->fitToContent();
        toast->move((host->width() - toast->width()) / 2, y);
        toast->raise();
        y += toast->height() + 8;
    }
}

bool ToastStack::eventFilter(QObject *watched, QEvent *event) {
    // The host matters only for its size, while the bar also shifts the toasts when it moves,
    // appears or goes.
    const bool bar = watched == m_bar && (event->type() == QEvent::Move || event->type() == QEvent::Show ||
                                          event->type() == QEvent::Hide);
    if (event->type() == QEvent::Resize || bar)
        layoutToasts();
    return false;
}

} // namespace tavorin
