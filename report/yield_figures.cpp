/*
 * Does the arithmetic behind the yield report and writes its figures as JSON. Yields come from
 * counts, while medians, 95th percentiles and histogram bins come from lists of load times, which
 * percentile() reorders as it works. figuresToJson() builds the whole object from small helpers
 * that round each number and write null where a figure does not exist. The previous span's figures
 * depend on query.previousSince, so setPreviousSpan() has to run on the query before
 * previousYield(), yieldChange() or the JSON summary are asked for.
 */
#include "yield_figures.h"

#include <QJsonArray>
#include <algorithm>
#include <cmath>

namespace tqx::report {

namespace {

QJsonValue secondsOrNull(const std::optional<double>& s) {
    // Milliseconds are what the log records; more digits would only be noise.
    return s ? QJsonValue(std::round(*s * 1000.0) / 1000.0) : QJsonValue(QJsonValue::Null);
}

// The group's own day decides which form comes out. Totals have no valid day, so they carry
// neither day, station nor key. The yield is rounded to one decimal: 47 of 49 loads gives 95.9.
QJsonObject groupJson(const GroupFigures& g, GroupBy by) {
    QJsonObject failed;
    for (auto it = g.failed.begin(); it != g.failed.end(); ++it) {
        failed.insert(it.key(), it.value());
    }
    QJsonObject o{{"loads", g.loads},
                  {"confirmed", g.confirmed},
                  {"failed", failed},
                  {"yield_percent", std::round(yieldPercent(g) * 10.0) / 10.0},
                  {"median_seconds", secondsOrNull(g.medianSeconds)},
                  {"p95_seconds", secondsOrNull(g.p95Seconds)}};
    if (g.day.isValid()) {
        o.insert("day", g.day.toString(Qt::ISODate));
        o.insert("station", g.station);
        // An empty release key means loads of no release, written as null so that a reader need
        // not treat an empty string as a name. Grouping by station adds nothing, as the station is
        // already there.
        if (by == GroupBy::Release) {
            o.insert(groupByName(by), g.key.isEmpty() ? QJsonValue() : QJsonValue(g.key));
        } else if (by != GroupBy::Station) {
            o.insert(groupByName(by), g.key);
        }
    }
    return o;
}

// Always in UTC, whatever zone the report uses, and to whole seconds, since Qt::ISODate leaves out
// milliseconds.
QJsonValue timeOrNull(const QDateTime& t) {
    return t.isValid() ? QJsonValue(t.toUTC().toString(Qt::ISODate)) : QJsonValue(QJsonValue::Null);
}

QJsonValue percentOrNull(const std::optional<double>& p) {
    return p ? QJsonValue(std::round(*p * 10.0) / 10.0) : QJsonValue(QJsonValue::Null);
}

// previous_loads is null when there is no previous span, but 0 when there is one and nothing was
// loaded in it. The yields make no such difference: both cases give null. A null name, as for the
// overall figures, leaves the name out.
QJsonObject summaryJson(const SummaryFigures& s, const ReportQuery& query, const char* name) {
    QJsonObject o{{"loads", s.loads},
                  {"confirmed", s.confirmed},
                  {"yield_percent", percentOrNull(summaryYield(s))},
                  {"median_seconds", secondsOrNull(s.medianSeconds)},
                  {"previous_loads", query.previousSince.isValid() ? QJsonValue(s.previousLoads)
                                                                   : QJsonValue(QJsonValue::Null)},
                  {"previous_yield_percent", percentOrNull(previousYield(s, query))},
                  {"change_points", percentOrNull(yieldChange(s, query))}};
    if (name != nullptr) {
        o.insert(QLatin1String(name), s.name);
    }
    return o;
}

QJsonArray summariesJson(const QList<SummaryFigures>& list, const ReportQuery& query,
                         const char* name, bool withRelease = false) {
    QJsonArray a;
    for (const SummaryFigures& s : list) {
        QJsonObject o = summaryJson(s, query, name);
        if (withRelease) {
            o.insert("release", s.release.isEmpty() ? QJsonValue() : QJsonValue(s.release));
        }
        a.append(o);
    }
    return a;
}

// As PostgreSQL's ->> gives a JSON value as text.
QString jsonText(const QJsonValue& v) {
    if (v.isString()) {
        return v.toString();
    }
    if (v.isDouble()) {
        // Below 2 to the 53rd a double holds every whole number exactly and the value fits qint64,
        // so a release number 42 prints as 42, with no fraction or exponent.
        const double d = v.toDouble();
        return d == std::trunc(d) && std::abs(d) < 9007199254740992.0 ? QString::number(qint64(d))
                                                                      : QString::number(d, 'g', 17);
    }
    if (v.isBool()) {
        return v.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    }
    return QStringLiteral("?"); // null, or none
}

} // namespace

// Built once and returned by reference, so callers may keep the reference. The order here is the
// column order of outcomeColumns().
const QStringList& failureOutcomes() {
    static const QStringList outcomes{QStringLiteral("device-error"), QStringLiteral("timed-out"),
                                      QStringLiteral("file-problem"), QStringLiteral("port-error"),
                                      QStringLiteral("interrupted")};
    return outcomes;
}

// The known outcomes come first, even when no load ended that way, so the columns stay put from
// one report to the next. Other outcomes follow in the map's key order. Only the totals are
// searched, so an outcome has to be in them to get a column.
QStringList outcomeColumns(const YieldFigures& figures) {
    QStringList columns = failureOutcomes();
    for (auto it = figures.totals.failed.begin(); it != figures.totals.failed.end(); ++it) {
        if (!columns.contains(it.key())) {
            columns << it.key();
        }
    }
    return columns;
}

// Walks the UTF-16 text one code point at a time and counts the units passed. A surrogate pair is
// one character but two units, so 300 emoji keep all their 600 units. A lone surrogate counts as
// one character, and the check on units + 1 stops a high surrogate at the very end from reading
// past the text.
QString failureMessageKey(const QString& message) {
    qsizetype units = 0;
    for (int characters = 0; characters < kFailureMessageLength && units < message.size();
         ++characters) {
        const bool pair = message.at(units).isHighSurrogate() && units + 1 < message.size() &&
                          message.at(units + 1).isLowSurrogate();
        units += pair ? 2 : 1;
    }
    return message.left(units);
}

// The comparison settles ties down to the outcome, so which messages survive the cut does not
// depend on the order they arrived in.
void keepTopFailures(QList<FailureMessage>& failures) {
    std::sort(failures.begin(), failures.end(),
              [](const FailureMessage& a, const FailureMessage& b) {
                  if (a.count != b.count) {
                      return a.count > b.count;
                  }
                  if (a.message != b.message) {
                      return a.message.toUtf8() < b.message.toUtf8();
                  }
                  return a.outcome.toUtf8() < b.outcome.toUtf8();
              });
    // Without this test resize() would lengthen a short list with empty messages.
    if (failures.size() > kTopFailures) {
        failures.resize(kTopFailures);
    }
}

// Gives 0 for a group without loads, where summaryYield() gives none.
double yieldPercent(const GroupFigures& g) {
    return g.loads > 0 ? 100.0 * double(g.confirmed) / double(g.loads) : 0.0;
}

// The bins run from the fastest load to the 99th percentile. For times from 12.3 to a 99th
// percentile of 47.3, a twentieth of the range is 1.75, which rounds up to a width of 2; the first
// bin starts at 12 and there are 18 bins. The list must hold at least one time before percentile()
// is dereferenced, hence the early return with empty counts.
LoadTimeHistogram loadTimeHistogram(QList<double>& seconds) {
    LoadTimeHistogram h;
    if (seconds.isEmpty()) {
        return h;
    }
    const double low = *std::min_element(seconds.cbegin(), seconds.cend());
    const double high = *percentile(seconds, 0.99);
    // About 20 bins of a round width (1, 2 or 5 times a power of ten).
    const double raw = std::max((high - low) / 20.0, 0.001);
    // The largest power of ten not above raw. The lower limit of 0.001 keeps raw above zero when
    // all times are equal, as the logarithm of zero has no finite value.
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    h.width = raw <= power       ? power
              : raw <= 2 * power ? 2 * power
              : raw <= 5 * power ? 5 * power
                                 : 10 * power;
    // Starting at a multiple of the width puts the bin edges on round numbers, at or just below
    // the fastest load.
    h.from = std::floor(low / h.width) * h.width;
    const qsizetype bins = qsizetype(std::floor((high - h.from) / h.width)) + 1;
    h.counts.fill(0, bins);
    for (const double v : std::as_const(seconds)) {
        const qsizetype bin = qsizetype(std::floor((v - h.from) / h.width));
        // Times beyond the 99th percentile fall past the last bin and are put into it. With the
        // bins from 12 in steps of 2, a load of 600 seconds would be bin 294 and lands in bin 17.
        ++h.counts[std::clamp<qsizetype>(bin, 0, bins - 1)];
    }
    return h;
}

// The previous span ends where this one begins: for a span of seven days, previousSince is seven
// days before since. It is cleared first, so a query without since, or with an end not after
// since, keeps no span from an earlier call. The length is elapsed time, so across a clock change
// the local hour can shift.
void setPreviousSpan(ReportQuery& query, const QDateTime& now) {
    query.previousSince = {};
    if (!query.since.isValid()) {
        return;
    }
    const QDateTime end = query.until.isValid() ? query.until : now;
    const qint64 length = query.since.msecsTo(end);
    if (length > 0) {
        query.previousSince = query.since.addMSecs(-length);
    }
}

std::optional<double> summaryYield(const SummaryFigures& s) {
    if (s.loads == 0) {
        return std::nullopt;
    }
    return 100.0 * double(s.confirmed) / double(s.loads);
}

std::optional<double> previousYield(const SummaryFigures& s, const ReportQuery& query) {
    if (!query.previousSince.isValid() || s.previousLoads == 0) {
        return std::nullopt;
    }
    return 100.0 * double(s.previousConfirmed) / double(s.previousLoads);
}

// Subtracts the unrounded yields. The JSON rounds all three apart, so they may differ in the last
// digit: 95.04 and 93.96 show as 95.0 and 94.0, with a change of 1.1.
std::optional<double> yieldChange(const SummaryFigures& s, const ReportQuery& query) {
    const std::optional<double> now = summaryYield(s);
    const std::optional<double> before = previousYield(s, query);
    if (!now || !before) {
        return std::nullopt;
    }
    return *now - *before;
}

std::optional<double> percentile(QList<double>& values, double fraction) {
    if (values.isEmpty()) {
        return std::nullopt;
    }
    const double rank = fraction * double(values.size() - 1);
    const qsizetype low = qsizetype(std::floor(rank));
    // The two values around the rank, without sorting the rest: a million loads' times are
    // placed in linear time.
    std::nth_element(values.begin(), values.begin() + low, values.end());
    // After nth_element nothing behind position low is smaller than the value there, so the
    // smallest of that tail is the next rank. When the rank is whole, the tail need not be
    // searched.
    const double lowValue = values.at(low);
    const double highValue = low + 1 < values.size() && rank > double(low)
                                 ? *std::min_element(values.begin() + low + 1, values.end())
                                 : lowValue;
    return lowValue + (highValue - lowValue) * (rank - double(low));
}

// These words are also the JSON's "by" value and the name of the key in each row, so changing one
// changes the output that readers of --json parse.
QString groupByName(GroupBy by) {
    switch (by) {
    case GroupBy::Slot:
        return QStringLiteral("slot");
    case GroupBy::Firmware:
        return QStringLiteral("firmware");
    case GroupBy::Release:
        return QStringLiteral("release");
    case GroupBy::Station:
        break;
    }
    return QStringLiteral("station");
}

// Part of the hash stays in the label so that two builds with the same file name remain separate
// groups.
QString firmwareLabel(const QString& path, const QString& sha256) {
    QString name = path.section(u'/', -1);
    if (name.isEmpty()) {
        name = QStringLiteral("?");
    }
    // Both values go into one arg() call, so a %2 within a file name is not taken for a
    // placeholder.
    return QStringLiteral("%1 %2").arg(name, sha256.isEmpty() ? QStringLiteral("(no hash)")
                                                              : sha256.left(12));
}

// A missing or null field shows as a question mark, so an object without a version gives a label
// ending in "(?)". Anything that is not an object gives the empty label, which the rest of the
// report reads as no release.
QString releaseLabel(const QJsonValue& release) {
    if (!release.isObject()) {
        return {};
    }
    const QJsonObject o = release.toObject();
    return QStringLiteral("%1 release %2 (%3)")
        .arg(jsonText(o.value(QLatin1String("product"))),
             jsonText(o.value(QLatin1String("number"))),
             jsonText(o.value(QLatin1String("version"))));
}

QString releaseText(const QString& label) {
    return label.isEmpty() ? QStringLiteral("no release") : label;
}

// query.by has to be the grouping the figures were made with, because it only names the key in
// each row and does not regroup anything.
QJsonObject figuresToJson(const ReportQuery& query, const YieldFigures& figures,
                          const QString& source) {
    QJsonArray rows;
    for (const GroupFigures& g : figures.rows) {
        rows.append(groupJson(g, query.by));
    }
    // The position in the array is the local hour, 0 to 23, in the zone given as time_zone.
    QJsonArray hours;
    for (const qint64 n : figures.loadsByHour) {
        hours.append(n);
    }
    QJsonArray perSlot;
    for (const SlotFailures& s : figures.slotFailures) {
        perSlot.append(QJsonObject{
            {"station", s.station}, {"slot", s.slot}, {"loads", s.loads}, {"failed", s.failed}});
    }
    QJsonArray failures;
    for (const FailureMessage& f : figures.failures) {
        failures.append(
            QJsonObject{{"message", f.message}, {"outcome", f.outcome}, {"count", f.count}});
    }
    QJsonArray timeCounts;
    for (const qint64 n : figures.loadTimes.counts) {
        timeCounts.append(n);
    }
    // Bin i starts at from_seconds plus i times width_seconds; the last one also holds everything
    // slower.
    const QJsonObject loadTimes{{"from_seconds", figures.loadTimes.from},
                                {"width_seconds", figures.loadTimes.width},
                                {"counts", timeCounts}};
    // The previous span ends at since, so both of its bounds are null together.
    const QJsonObject summary{
        {"previous_since", timeOrNull(query.previousSince)},
        {"previous_until", timeOrNull(query.previousSince.isValid() ? query.since : QDateTime())},
        {"stations", summariesJson(figures.stationSummary, query, "station", true)},
        {"firmware", summariesJson(figures.firmwareSummary, query, "firmware")},
        {"totals", summaryJson(figures.overall, query, nullptr)}};
    // Whoever changes the meaning or the names of these fields should raise kReportJsonSchema, by
    // which readers tell the forms apart. A null for conflicts means the number is not known,
    // while 0 means there were none.
    return QJsonObject{{"schema", kReportJsonSchema},
                       {"source", source},
                       {"since", timeOrNull(query.since)},
                       {"until", timeOrNull(query.until)},
                       {"station", query.station.isEmpty() ? QJsonValue(QJsonValue::Null)
                                                           : QJsonValue(query.station)},
                       {"by", groupByName(query.by)},
                       {"time_zone", QString::fromUtf8(query.zone.id())},
                       {"rows", rows},
                       {"totals", groupJson(figures.totals, query.by)},
                       {"loads_by_hour", hours},
                       {"failures_by_slot", perSlot},
                       {"top_failures", failures},
                       {"load_times", loadTimes},
                       {"summary", summary},
                       {"conflicts", figures.conflicts ? QJsonValue(*figures.conflicts)
                                                       : QJsonValue(QJsonValue::Null)},
                       {"first_pass", firstPassJson(figures.firstPass)}};
}

// Unknown and zero both give no line, unlike in the JSON.
QString conflictsText(const YieldFigures& figures) {
    if (!figures.conflicts || *figures.conflicts == 0) {
        return {};
    }
    return QStringLiteral("%1 record(s) carried an id the database already held for another "
                          "record: kept aside in its table load_conflicts, not counted above. "
                          "Two loads were given one id; the shipper named them when it sent them.")
        .arg(*figures.conflicts);
}

} // namespace tqx::report
