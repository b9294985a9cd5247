/*
 * Gives the steady clock as a 32-bit millisecond count plus an atomic offset. The offset is raised
 * before the one shared ClockMoves object signals, so a slot that reads the clock again already
 * sees the new time.
 */
#include "tick_clock.h"

#include <QObject>
#include <atomic>
#include <chrono>

namespace tqx {

namespace {

class ClockMoves : public QObject {
    Q_OBJECT
signals:
    void moved();
};

ClockMoves& clockMoves() {
    static ClockMoves moves;
    return moves;
}

std::atomic<quint32> movedAheadMs{0};

} // namespace

quint32 millisecondClock() {
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
    // Both the cut and the sum wrap modulo 2^32.
    return static_cast<quint32>(static_cast<quint64>(ms)) + movedAheadMs.load();
}

void advanceMillisecondClock(quint32 ms) {
    movedAheadMs += ms;
    emit clockMoves().moved();
}

QMetaObject::Connection whenMillisecondClockMoves(const QObject* context,
                                                  std::function<void()> moved) {
    return QObject::connect(&clockMoves(), &ClockMoves::moved, context, std::move(moved));
}

} // namespace tqx

#include "tick_clock.moc"
