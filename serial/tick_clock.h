// The millisecond clock and the 55 ms tick that all protocol time limits are counted in.
// The clock is free-running and 32 bits wide: differences are always taken modulo 2^32.
// It follows the monotonic clock. A test may move it ahead to reach a time limit at once
// instead of waiting it out; every timer trigger and wait counted on it then sees the new
// time straight away. Nothing in the programs moves it.
#pragma once

#include <QMetaObject>
#include <QtGlobal>
#include <functional>

class QObject;

namespace tqx {

inline constexpr quint32 kTickMs = 55;

// Milliseconds of a monotonic clock, truncated to 32 bits, plus whatever tests moved it by.
quint32 millisecondClock();

inline quint32 tickCount() {
    return millisecondClock() / kTickMs;
}

// Moves the clock `ms` ahead for good and tells everything that waits on it. Same thread as
// the waits (the one that runs the port).
void advanceMillisecondClock(quint32 ms);

// Calls `moved` after every move of the clock, for as long as `context` lives: a wait or timer
// counted on the clock works its time out again.
QMetaObject::Connection whenMillisecondClockMoves(const QObject* context,
                                                  std::function<void()> moved);

} // namespace tqx
