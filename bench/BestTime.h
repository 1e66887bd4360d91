#pragma once

#include <QElapsedTimer>

#include <algorithm>

// The best of `rounds` rounds of `repeats` calls of f, in milliseconds a call: the least disturbed
// by other work on the machine.
template <typename F>
double bestMs(int rounds, int repeats, F f) {
    double best = 1e18;
    for (int r = 0; r < rounds; ++r) {
        QElapsedTimer t;
        t.start();
        for (int i = 0; i < repeats; ++i)
            f();
        best = std::min(best, t.nsecsElapsed() / 1e6 / repeats);
    }
    return best;
}
