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

// Whether zone's offsets from UTC are whole multiples of stepSeconds over the range: 3600, so
// that each UTC hour is one local hour; 900, so that each UTC quarter hour is in one.
bool offsetsInSteps(const QTimeZone& zone, const TimeRange& range, int stepSeconds);

// The UTC hours [h, h + 1 hour) within the ranges that one of the sorted times cuts (a time
// after h inside it): their loads belong to both sides of the cut.
QList<TimeRange> hoursAcross(const QList<qint64>& times, const QList<TimeRange>& ranges);

// The first instants of zone's local days from the one holding fromMs up to toMs (exclusive).
QList<qint64> localDayStarts(const QTimeZone& zone, qint64 fromMs, qint64 toMs);

// An SQL array of the times (timestamptz[]), written as literals by `literal`.
QByteArray timesArray(const QList<qint64>& times,
                      const std::function<QByteArray(const QByteArray&)>& literal);

// An SQL condition that column is in one of the ranges ("false" for none), the times written
// as literals by `literal` (the connection's quoting).
QByteArray rangesCondition(const QList<TimeRange>& ranges, const char* column,
                           const std::function<QByteArray(const QByteArray&)>& literal);

} // namespace tqx::report
