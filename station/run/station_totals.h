// The station's totals as the summary line tells them. Confirmed and failed are units, each
// counted once however often it was loaded, by its last verdict; the yield is the final one,
// with the first-pass yield (units confirmed at their first load) beside it, and the loads with
// a verdict are a second figure. A stop is the operator's, not the unit's, so it has its own
// count and no part in the yield; a firmware file problem is the station's, told once however
// many slots it kept from loading. Units an hour are counted over the last 15 minutes, so that
// a slow start or a break long past does not colour the figure, and are shown only from 10
// units on, with the span they cover.
#pragma once

#include <QList>
#include <QString>

namespace tqx::station {

struct StationTotals {
    int confirmed = 0; // units whose last load was confirmed
    int failed = 0;    // units whose last load failed
    int stopped = 0;
    int loading = 0;
    int stationProblems = 0; // firmware file problems, each counted once
    int firstPass = 0;       // units confirmed at their first load
    int loads = 0;           // loads that ended confirmed or failed
};

inline constexpr qint64 kRateWindowMs = 15 * 60 * 1000;
inline constexpr int kRateFromUnits = 10;

// Units an hour from the moments units were done (ms on one clock, oldest first) and the
// moment the first load began: "48 (last 15 min)". "-" until kRateFromUnits are done or a
// minute has passed.
QString unitsPerHour(const QList<qint64>& doneAtMs, qint64 firstStartMs, qint64 nowMs);

// "Confirmed 27     Failed 3     Stopped 1     Yield 90 % (first pass 80 %)     Loads 34     "
// "Units/hour ...     Loading 2", with "     Station problems 1" when there were any.
QString stationSummary(const StationTotals& totals, const QString& rate);

} // namespace tqx::station
