// Waits, running the event loop, until check() holds or ms have passed; whether it held.
#pragma once

#include <QElapsedTimer>
#include <QTest>

template <typename Check> bool waitFor(Check check, int ms, int stepMs = 100) {
    QElapsedTimer timer;
    timer.start();
    while (!check()) {
        if (timer.elapsed() > ms) {
            return false;
        }
        QTest::qWait(stepMs);
    }
    return true;
}
