/*
 * Turns the station's counts and the times its units were done into the summary line's text; the
 * rate is worked out apart and passed in ready.
 */
#include "run/station_totals.h"

#include <QtMath>

namespace tqx::station {

namespace {
// With a shorter span the division would blow up a few units into a huge rate.
constexpr qint64 kShortestSpanMs = 60 * 1000;
}

QString unitsPerHour(const QList<qint64>& doneAtMs, qint64 firstStartMs, qint64 nowMs) {
    if (doneAtMs.size() < kRateFromUnits || firstStartMs < 0) {
        return QStringLiteral("-");
    }
    // The span grows with the run until it fills the window: five minutes in, 10 units give 10 *
    // 3600000 / 300000, shown as "120 (last 5 min)".
    const qint64 span = qMin(kRateWindowMs, nowMs - firstStartMs);
    if (span < kShortestSpanMs) {
        return QStringLiteral("-");
    }
    qsizetype inSpan = 0;
    for (const qint64 at : doneAtMs) {
        // A unit done exactly one span ago is left out; one done right now counts.
        inSpan += at > nowMs - span && at <= nowMs ? 1 : 0;
    }
    return QStringLiteral("%1 (last %2 min)")
        .arg(qRound(double(inSpan) * 3600000.0 / double(span)))
        .arg(span / 60000);
}

QString stationSummary(const StationTotals& t, const QString& rate) {
    const int units = t.confirmed + t.failed;
    // Rounded down, so that one failure never reads as 100 %.
    const auto percent = [units](int part) {
        return units > 0 ? QStringLiteral("%1 %").arg(part * 100 / units) : QStringLiteral("-");
    };
    const QString yield =
        units > 0
            ? QStringLiteral("%1 (first pass %2)").arg(percent(t.confirmed), percent(t.firstPass))
            : QStringLiteral("-");
    QString text = QStringLiteral("Confirmed %1     Failed %2     Stopped %3     Yield %4     "
                                  "Loads %5     Units/hour %6     Loading %7")
                       .arg(t.confirmed)
                       .arg(t.failed)
                       .arg(t.stopped)
                       .arg(yield)
                       .arg(t.loads)
                       .arg(rate)
                       .arg(t.loading);
    if (t.stationProblems > 0) {
        text += QStringLiteral("     Station problems %1").arg(t.stationProblems);
    }
    return text;
}

} // namespace tqx::station
