/*
 * Divides a time range into whole UTC days and remainders, relates UTC hours and days to other
 * boundaries, and writes ranges and times as SQL. planSpan() hands each side of the cut to
 * planPiece(), whose ranges are half-open and meet end to end, so that no instant is covered twice
 * or missed. The lists it fills have the form rangesCondition() takes. No state is kept between
 * calls.
 */
#include "span_plan.h"

#include "process/wall_clock.h"

#include <QDateTime>
#include <algorithm>

namespace tqx::report {

namespace {

constexpr qint64 kDayMs = 24 * 3600 * 1000LL;

qint64 floorDay(qint64 ms) {
    // Integer division truncates towards zero, which would round times before the epoch up. The
    // shift makes it round down: -1 ms gives -86400000, not 0.
    return (ms >= 0 ? ms / kDayMs : (ms - kDayMs + 1) / kDayMs) * kDayMs;
}

qint64 ceilDay(qint64 ms) {
    const qint64 floor = floorDay(ms);
    return floor == ms ? ms : floor + kDayMs;
}

void planPiece(std::optional<qint64> from, std::optional<qint64> to, SpanPlan& plan) {
    const std::optional<qint64> a = from ? std::optional(ceilDay(*from)) : std::nullopt;
    const std::optional<qint64> b = to ? std::optional(floorDay(*to)) : std::nullopt;
    // No whole UTC day fits, so the piece stays one raw range. From 06:00 to 18:00 the next day, a
    // and b are both the midnight between, and going on would add an empty rolled range.
    if (a && b && *a >= *b) {
        plan.raw << TimeRange{from, to};
        return;
    }
    if (from && *a > *from) {
        plan.raw << TimeRange{from, a};
    }
    plan.rolled << TimeRange{a, b};
    if (to && *to > *b) {
        plan.raw << TimeRange{b, to};
    }
}

QByteArray isoTime(qint64 ms) {
    return QDateTime::fromMSecsSinceEpoch(ms, QTimeZone::utc())
        .toString(Qt::ISODateWithMs)
        .toUtf8();
}

} // namespace

SpanPlan planSpan(std::optional<qint64> fromMs, std::optional<qint64> untilMs,
                  std::optional<qint64> cutMs) {
    SpanPlan plan;
    if (fromMs && untilMs && *fromMs >= *untilMs) {
        // An empty or reversed range gives an empty plan, for which rangesCondition() writes
        // false.
        return plan;
    }
    // The cut must lie strictly inside, or one piece would be empty. A cut at noon leaves two raw
    // halves of that day, since a daily rollup cannot be divided between the two sides.
    const bool cuts = cutMs && (!fromMs || *cutMs > *fromMs) && (!untilMs || *cutMs < *untilMs);
    if (cuts) {
        planPiece(fromMs, cutMs, plan);
        planPiece(cutMs, untilMs, plan);
    } else {
        planPiece(fromMs, untilMs, plan);
    }
    return plan;
}

bool offsetsInSteps(const QTimeZone& zone, const TimeRange& range, int stepSeconds) {
    // Before 1970 some zones kept local mean time (Berlin's +0:53:28); no record is that old.
    const QDateTime from = QDateTime::fromMSecsSinceEpoch(
        std::max<qint64>(range.fromMs.value_or(0), 0), QTimeZone::utc());
    const QDateTime to = range.toMs ? QDateTime::fromMSecsSinceEpoch(*range.toMs, QTimeZone::utc())
                                    : wallClockUtc().addDays(2);
    // A negative offset leaves a negative remainder, hence the test against 0. An offset of +5:30
    // is 19800 s: it fails for 3600 with 1800 left over and passes for 900.
    if (zone.offsetFromUtc(from) % stepSeconds != 0) {
        return false;
    }
    for (const QTimeZone::OffsetData& change : zone.transitions(from, to)) {
        if (change.offsetFromUtc % stepSeconds != 0) {
            return false;
        }
    }
    return true;
}

QList<TimeRange> hoursAcross(const QList<qint64>& times, const QList<TimeRange>& ranges) {
    constexpr qint64 kHourMs = 3600 * 1000LL;
    QList<TimeRange> hours;
    for (const qint64 t : times) {
        const qint64 hour = t >= 0 ? t / kHourMs * kHourMs : (t - kHourMs + 1) / kHourMs * kHourMs;
        const bool inside = std::any_of(ranges.begin(), ranges.end(), [hour](const TimeRange& r) {
            return (!r.fromMs || *r.fromMs <= hour) && (!r.toMs || hour < *r.toMs);
        });
        // A time exactly on the hour cuts nothing. Comparing with the last hour alone is enough
        // because the times are sorted: 10:20 and 10:40 give 10:00 to 11:00 once.
        if (hour != t && inside && (hours.isEmpty() || hours.last().fromMs != hour)) {
            hours << TimeRange{hour, hour + kHourMs};
        }
    }
    return hours;
}

QList<qint64> localDayStarts(const QTimeZone& zone, qint64 fromMs, qint64 toMs) {
    QList<qint64> starts;
    // Steps by calendar date, not by 24 hours, as a clock change makes a local day shorter or
    // longer. The first start can lie before fromMs.
    for (QDate day = QDateTime::fromMSecsSinceEpoch(fromMs, zone).date();; day = day.addDays(1)) {
        const qint64 start = day.startOfDay(zone).toMSecsSinceEpoch();
        if (start >= toMs) {
            break;
        }
        starts << start;
    }
    return starts;
}

QByteArray timesArray(const QList<qint64>& times,
                      const std::function<QByteArray(const QByteArray&)>& literal) {
    QByteArrayList items;
    for (const qint64 t : times) {
        items << literal(isoTime(t)) + "::timestamptz";
    }
    // The outer cast gives the array a type even when it is empty, which PostgreSQL requires.
    return "ARRAY[" + items.join(", ") + "]::timestamptz[]";
}

QByteArray rangesCondition(const QList<TimeRange>& ranges, const char* column,
                           const std::function<QByteArray(const QByteArray&)>& literal) {
    QByteArrayList any;
    for (const TimeRange& r : ranges) {
        QByteArrayList all;
        if (r.fromMs) {
            all << QByteArray(column) + " >= " + literal(isoTime(*r.fromMs)) + "::timestamptz";
        }
        if (r.toMs) {
            all << QByteArray(column) + " < " + literal(isoTime(*r.toMs)) + "::timestamptz";
        }
        if (all.isEmpty()) {
            return "true";
        }
        any << "(" + all.join(" AND ") + ")";
    }
    // The alternatives have no brackets around them as a whole, so a caller that adds an AND must
    // supply them.
    return any.isEmpty() ? QByteArray("false") : any.join(" OR ");
}

} // namespace tqx::report
