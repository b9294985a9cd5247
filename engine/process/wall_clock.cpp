#include "process/wall_clock.h"

#include <QTimeZone>
#include <atomic>
#include <limits>

namespace tqx {

namespace {

constexpr qint64 kFollowsSystem = std::numeric_limits<qint64>::min();

// Milliseconds since the epoch the clock is held at; a ship thread may read it.
std::atomic<qint64> heldAtMs{kFollowsSystem};

} // namespace

QDateTime wallClockUtc() {
    const qint64 held = heldAtMs.load();
    return held == kFollowsSystem ? QDateTime::currentDateTimeUtc()
                                  : QDateTime::fromMSecsSinceEpoch(held, QTimeZone::utc());
}

QDate todayUtc() {
    return wallClockUtc().date();
}

void holdWallClock(const QDateTime& moment) {
    heldAtMs = moment.isValid() ? moment.toMSecsSinceEpoch() : kFollowsSystem;
}

} // namespace tqx
