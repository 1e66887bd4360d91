/*
 * Runs single-shot countdowns against a replaceable clock. start() fixes a deadline on the current
 * clock; the wake timer and the clock's moved signal both lead to check(), which alone decides
 * whether the time is up.
 */
#include "ui/kit/Countdown.h"

#include <QElapsedTimer>

#include <algorithm>
#include <limits>

namespace tavorin {

namespace {

class SteadyClock final : public Clock {
public:
    // Counts from its own creation, so its values make sense only as differences.
    SteadyClock() { m_elapsed.start(); }
    qint64 nowMs() const override { return m_elapsed.elapsed(); }

private:
    QElapsedTimer m_elapsed;
};

Clock *g_installed = nullptr;

} // namespace

Clock &Clock::current() {
    static SteadyClock *steady = new SteadyClock; // lives for the run
    return g_installed ? *g_installed : *steady;
}

void Clock::install(Clock *clock) { g_installed = clock; }

Countdown::Countdown(QObject *parent) : QObject(parent) {
    m_wake.setSingleShot(true);
    connect(&m_wake, &QTimer::timeout, this, &Countdown::check);
}

// Calling it again while active replaces the deadline. A negative time counts as 0, and even then
// finished comes from the event loop, not from inside this call.
void Countdown::start(int ms) {
    // The clock may be replaced between countdowns (tests): follow the one in force now.
    disconnect(m_clockMoved);
    m_clockMoved = connect(&Clock::current(), &Clock::moved, this, &Countdown::check);
    m_deadline = Clock::current().nowMs() + std::max(ms, 0);
    m_active = true;
    m_wake.start(std::max(ms, 0));
}

void Countdown::stop() {
    m_active = false;
    m_wake.stop();
}

int Countdown::remainingMs() const {
    if (!m_active)
        return 0;
    // Past the deadline the difference is negative: deadline 5000, now 5200 gives -200, clamped to
    // 0.
    return int(std::clamp<qint64>(m_deadline - Clock::current().nowMs(), 0, std::numeric_limits<int>::max()));
}

void Countdown::check() {
    if (!m_active)
        return;
    const qint64 left = m_deadline - Clock::current().nowMs();
    // A wake-up is only a hint. After start(5000), a manual advance of 3000 leaves 2000 and
    // re-arms the timer; a further 2000 leaves 0 and finishes.
    if (left > 0) {
        m_wake.start(int(std::min<qint64>(left, std::numeric_limits<int>::max())));
        return;
    }
    // Stopped before the signal, so that a receiver may call start() again without having it
    // undone here.
    stop();
    emit finished();
}

} // namespace tavorin
