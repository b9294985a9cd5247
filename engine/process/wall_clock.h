// The wall clock: "now" as every program reads it, for records' times, a release's expiry day
// and a report's span. Read nowhere else, so a test can hold it at a chosen moment instead of
// waiting for one or writing dates far in the future. Nothing in the programs sets it. The
// protocol's time limits are counted on the tick clock (tick_clock.h), never on this one.
#pragma once

#include <QDate>
#include <QDateTime>

namespace tqx {

// Now, in UTC.
QDateTime wallClockUtc();

// Today's date in UTC (a release may be loaded through its expiry day, counted in UTC).
QDate todayUtc();

// Holds the clock at `moment` until it is called again; an invalid moment lets it follow the
// system clock again. Any thread may call it.
void holdWallClock(const QDateTime& moment);

// Holds the wall clock for as long as it lives, then lets it follow the system clock again.
class HeldWallClock {
public:
    explicit HeldWallClock(const QDateTime& moment) { holdWallClock(moment); }
    ~HeldWallClock() { holdWallClock({}); }
    HeldWallClock(const HeldWallClock&) = delete;
    HeldWallClock& operator=(const HeldWallClock&) = delete;
};

} // namespace tqx
