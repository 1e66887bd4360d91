#pragma once

#include <QObject>
#include <QTimer>

namespace tavorin {

// The time the interface's countdowns run on. The steady clock unless a test installs a
// ManualClock, which moves only when told: a 5 s countdown then ends without 5 s of waiting.
class Clock : public QObject {
    Q_OBJECT

public:
    // The clock in force. install(nullptr) goes back to the steady clock; the caller keeps
    // ownership and uninstalls before the clock goes. UI thread only.
    static Clock &current();
    static void install(Clock *clock);

    virtual qint64 nowMs() const = 0;

signals:
    // The clock jumped (a manual clock moved on): countdowns check their deadlines.
    void moved();
};

class ManualClock : public Clock {
    Q_OBJECT

public:
    qint64 nowMs() const override { return m_now; }
    void advance(qint64 ms) {
        m_now += ms;
        emit moved();
    }

private:
    qint64 m_now = 0;
};

// A manual clock in force while it lives, also when a test ends early.
class ScopedManualClock : public ManualClock {
    Q_OBJECT

public:
    ScopedManualClock() { Clock::install(this); }
    ~ScopedManualClock() override { Clock::install(nullptr); }
};

// A single-shot countdown on Clock::current(): `finished` once `ms` have passed on that clock.
// A real timer wakes it; a clock that jumps wakes it too. UI thread only.
class Countdown : public QObject {
    Q_OBJECT

public:
    explicit Countdown(QObject *parent = nullptr);

    void start(int ms);
    void stop();
    bool isActive() const { return m_active; }
    // What is left, 0 when it has run out; 0 when stopped.
    int remainingMs() const;

signals:
    void finished();

private:
    void check();

    QTimer m_wake;
    QMetaObject::Connection m_clockMoved;
    qint64 m_deadline = 0;
    bool m_active = false;
};

} // namespace tavorin
