#pragma once

#include <QFrame>
#include <QPointer>
#include <QWidget>

#include <functional>

class QHBoxLayout;
class QLabel;

namespace tavorin {

class Countdown;

// One notice at the top centre: closes after 5 s, the count pausing while the pointer is over
// it or the window is not active; a click closes it; the close button is always shown.
class Toast : public QFrame {
    Q_OBJECT

public:
    enum class Kind { Success, Error, Warning };
    static constexpr int kLifetimeMs = 5000;

    Toast(Kind kind, const QString &text, QWidget *parent);

    Kind kind() const { return m_kind; }
    QString text() const;
    // Milliseconds left before it closes by itself.
    int remainingMs() const;
    // A button (an "Undo") that runs `run` and closes the toast; tookAction() tells afterwards.
    void addAction(const QString &text, std::function<void()> run);
    // Closes it now, as its close button does.
    void dismiss() { close(); }
    // Its count starts again from the full lifetime (the same news once more).
    void restart();
    bool tookAction() const { return m_tookAction; }
    bool hasActions() const { return m_actions > 0; }
    bool isPaused() const { return m_paused; }
    // Takes the size its content asks for, as tall as its wrapped text needs at that width.
    void fitToContent();

signals:
    void closed(tavorin::Toast *toast);

protected:
    void enterEvent(QEnterEvent *) override;
    void leaveEvent(QEvent *) override;
    void mouseReleaseEvent(QMouseEvent *) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void pause();
    void resume();
    void close();

    Kind m_kind;
    QLabel *m_text = nullptr;
    Countdown *m_timer = nullptr; // on Clock::current()
    int m_remaining = kLifetimeMs;
    bool m_paused = false;
    bool m_hovered = false;
    bool m_tookAction = false;
    int m_actions = 0;
    QHBoxLayout *m_row = nullptr;
};

// The column of toasts at the top centre of a host widget, newest at the bottom; below the bar
// given to keepBelow (the toolbar) while that shows, so that no toast covers its buttons.
class ToastStack : public QWidget {
    Q_OBJECT

public:
    explicit ToastStack(QWidget *host);
    Toast *show(Toast::Kind kind, const QString &text);
    QList<Toast *> toasts() const { return m_toasts; }
    // `bar` is a descendant of the host; the column follows its moves and resizes.
    void keepBelow(QWidget *bar);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void layoutToasts();
    QList<Toast *> m_toasts;
    QPointer<QWidget> m_bar;
};

} // namespace tavorin
