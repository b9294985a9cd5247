// Which parts of a report's time range the database's rollups answer (whole UTC days) and
// which it reads row by row (the rest: a partial day at each end, and around the start of the
// span when the previous span is read too).
#pragma once

#include <QByteArray>
#include <QList>
#include <QTimeZone>
#include <functional>
#include <optional>

namespace tqx::report {

// [from, to) in milliseconds since the epoch; open where not given.
struct TimeRange {
    std::optional<qint64> fromMs;
    std::optional<qint64> toMs;
    bool operator==(const TimeRange&) const = default;
};

struct SpanPlan {
    QList<TimeRange> rolled; // whole UTC days, from the rollups
    QList<TimeRange> raw;    // the rest, row by row
};

// Splits [from, until) at cut (when given and inside), each piece into the whole UTC days
// within it and the rest.
SpanPlan planSpan(std::optional<qint64> fromMs, std::optional<qint64> untilMs,
                  std::optional<qint64> cutMs = std::nullopt);

// Whether each UTC hour is one hour of zone's local time over the range (its offsets are
// whole hours there), so that hourly rollups fall into the zone's days and hours.
bool wholeHourOffsets(const QTimeZone& zone, const TimeRange& range);

// An SQL condition that column is in one of the ranges ("false" for none), the times written
// as literals by `literal` (the connection's quoting).
QByteArray rangesCondition(const QList<TimeRange>& ranges, const char* column,
                           const std::function<QByteArray(const QByteArray&)>& literal);

} // namespace tqx::report
