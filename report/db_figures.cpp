#include "db_figures.h"

#include "copy_rows.h"
#include "pg_connection.h"
#include "record_schema.h"
#include "span_plan.h"
#include "yield_tally.h"

#include <algorithm>
#include <functional>

namespace tqx::report {

QString openReportDatabase(PgConnection& db, const QString& conninfo) {
    const QString problem = db.open(conninfo);
    if (problem.isEmpty()) {
        return {};
    }
    QString text = db.openFailureText(problem);
    text[0] = text[0].toUpper();
    return text + u'.';
}

QString olderTablesText(const PgConnection& db) {
    return QStringLiteral("The database %1 was set up by an older tqxload and lacks a column or "
                          "table of the report: run tqxload-ship --check once as the database's "
                          "owner to bring it up to date.")
        .arg(db.where());
}

namespace {

// The same text arrives a million times (a station, a slot, an outcome): one QString each.
// Each field remembers its last text too, since neighbouring rows often repeat it.
class TextCache {
public:
    const QString& text(QByteArrayView bytes) {
        if (last_ != nullptr && QByteArrayView(lastBytes_) == bytes) {
            return *last_;
        }
        const QByteArray key = QByteArray::fromRawData(bytes.data(), bytes.size());
        auto it = texts_.constFind(key);
        if (it == texts_.constEnd()) {
            it = texts_.insert(bytes.toByteArray(), QString::fromUtf8(bytes));
        }
        lastBytes_ = it.key();
        last_ = &*it;
        return *it;
    }

private:
    QHash<QByteArray, QString> texts_; // changes only when last_ is set anew
    QByteArray lastBytes_;
    const QString* last_ = nullptr;
};

// Reads one COPY's rows into the tally; a row that is not as asked for stops it.
template <int Fields> class CopyReader {
public:
    using Handler =
        std::function<bool(const CopyRowSplitter::Row&, std::array<TextCache, Fields>&)>;

    explicit CopyReader(Handler handle) : handle_(std::move(handle)) {}

    bool take(QByteArrayView data) {
        CopyRowSplitter::Row row;
        if (!splitter_.split(data, row) || (!row.end && !handle_(row, texts_))) {
            damaged_ = true;
            return false;
        }
        return true;
    }

    bool damaged() const { return damaged_; }

private:
    CopyRowSplitter splitter_{Fields};
    Handler handle_;
    std::array<TextCache, Fields> texts_;
    bool damaged_ = false;
};

// load_facts' rows, one load each.
enum LoadField {
    kStartedAt,
    kStation,
    kSlot,
    kKey,
    kFirmware,
    kOutcome,
    kSeconds,
    kFailure,
    kRelease,
    kLoadFields
};

bool tallyLoad(YieldTally& tally, const CopyRowSplitter::Row& row,
               std::array<TextCache, kLoadFields>& texts, YieldTally::Within within) {
    if (row.isNull[kStartedAt] || row.value[kStartedAt].size() != 8 ||
        (!row.isNull[kSeconds] && row.value[kSeconds].size() != 8)) {
        return false;
    }
    TalliedLoad load;
    load.startMs = copyTimestampMs(row.value[kStartedAt]);
    load.station = texts[kStation].text(row.value[kStation]);
    load.slot = texts[kSlot].text(row.value[kSlot]);
    load.key = texts[kKey].text(row.value[kKey]);
    load.firmware = texts[kFirmware].text(row.value[kFirmware]);
    load.outcome = texts[kOutcome].text(row.value[kOutcome]);
    if (!row.isNull[kSeconds]) {
        load.seconds = copyDouble(row.value[kSeconds]);
    }
    if (!row.isNull[kFailure]) {
        load.failure = texts[kFailure].text(row.value[kFailure]);
    }
    if (!row.isNull[kRelease]) {
        load.release = texts[kRelease].text(row.value[kRelease]);
    }
    tally.add(load, within);
    return true;
}

// load_hours' rows: an hour's loads alike, with the confirmed ones' times.
enum HourField {
    kHour,
    kHourStation,
    kHourKey,
    kHourFirmware,
    kHourOutcome,
    kHourLoads,
    kHourSeconds,
    kHourFields
};

bool tallyHour(YieldTally& tally, const CopyRowSplitter::Row& row,
               std::array<TextCache, kHourFields>& texts) {
    if (row.hasNull() || row.value[kHour].size() != 8 || row.value[kHourLoads].size() != 8) {
        return false;
    }
    TalliedHour hour;
    hour.startMs = copyTimestampMs(row.value[kHour]);
    hour.station = texts[kHourStation].text(row.value[kHourStation]);
    hour.key = texts[kHourKey].text(row.value[kHourKey]);
    hour.firmware = texts[kHourFirmware].text(row.value[kHourFirmware]);
    hour.outcome = texts[kHourOutcome].text(row.value[kHourOutcome]);
    hour.loads = copyInt64(row.value[kHourLoads]);
    // The times as the rollup packs them: big-endian float8 values one after another.
    const QByteArrayView packed = row.value[kHourSeconds];
    if (packed.size() % 8 != 0) {
        return false;
    }
    hour.seconds.reserve(packed.size() / 8);
    for (qsizetype at = 0; at < packed.size(); at += 8) {
        hour.seconds.append(copyDouble(packed.sliced(at, 8)));
    }
    tally.addHour(hour);
    return true;
}

// load_quarters' rows summed over the stations: loads per quarter hour.
enum QuarterField { kQuarter, kQuarterLoads, kQuarterFields };

bool tallyQuarter(YieldTally& tally, const CopyRowSplitter::Row& row) {
    if (row.hasNull() || row.value[kQuarter].size() != 8 || row.value[kQuarterLoads].size() != 8) {
        return false;
    }
    tally.addQuarter(copyTimestampMs(row.value[kQuarter]), copyInt64(row.value[kQuarterLoads]));
    return true;
}

// load_days' rows summed over the span: loads per slot, outcome and failure message.
enum DayField { kDayStation, kDaySlot, kDayOutcome, kDayFailure, kDayLoads, kDayFields };

bool tallySlot(YieldTally& tally, const CopyRowSplitter::Row& row,
               std::array<TextCache, kDayFields>& texts) {
    if (row.hasNull() || row.value[kDayLoads].size() != 8) {
        return false;
    }
    tally.addSlotLoads(
        texts[kDayStation].text(row.value[kDayStation]), texts[kDaySlot].text(row.value[kDaySlot]),
        texts[kDayOutcome].text(row.value[kDayOutcome]),
        texts[kDayFailure].text(row.value[kDayFailure]), copyInt64(row.value[kDayLoads]));
    return true;
}

// What to tell of a query the database refused.
QString refusalText(PgConnection& db, const PgResult& r) {
    db.exec("ROLLBACK"); // the report's transaction is over: the questions below run alone
    if (r.sqlState() == "42P01") { // undefined table
        const PgResult loads = db.exec("SELECT to_regclass('loads') IS NOT NULL");
        return loads.ok() && loads.value(0, 0) == "t"
                   ? olderTablesText(db)
                   : QStringLiteral("The database %1 holds no loads yet (no table loads): "
                                    "ship a log to it with tqxload-ship first.")
                         .arg(db.where());
    }
    if (r.sqlState() == "42703") { // undefined column: an earlier layout
        return olderTablesText(db);
    }
    if (isPrivilegeError(r.sqlState())) {
        const QString role = db.identifier(db.userName());
        return QStringLiteral("Role %1 may not read all of the report's tables in %2 (%3). The "
                              "database's administrator allows it with: %4")
            .arg(role, db.where(), r.errorText(), grantToSupervisor(role));
    }
    return QStringLiteral("The database refuses the report's query (%1).").arg(r.errorText());
}

// Each station's release in force: that of its latest load in the span (of two started
// together, the greater label in byte order).
QString readReleasesInForce(PgConnection& db, YieldFigures& figures, std::optional<qint64> since,
                            std::optional<qint64> until,
                            const std::function<QByteArray(const QByteArray&)>& literal) {
    const QByteArray span = rangesCondition({TimeRange{since, until}}, "started_at", literal);
    // The latest start first (by the index on station and start), then its loads alone.
    const auto latest = [&span](const QByteArray& station) {
        return "SELECT coalesce(release, '') FROM load_facts WHERE " + station +
               " AND started_at = (SELECT max(started_at) FROM load_facts WHERE " + station +
               " AND (" + span +
               ")) ORDER BY coalesce(release, '') COLLATE \"C\" DESC "
               "LIMIT 1";
    };
    const QByteArray named = latest("station = $1");
    // The summary's station "" stands for loads that named neither station nor host.
    const QByteArray unnamed = latest("coalesce(station, '') = ''");
    for (SummaryFigures& s : figures.stationSummary) {
        const PgResult r = s.name.isEmpty() ? db.exec(unnamed.constData())
                                            : db.exec(named.constData(), {s.name.toUtf8()});
        if (!r.ok()) {
            return refusalText(db, r);
        }
        s.release = r.rows() > 0 ? r.text(0, 0) : QString();
    }
    return {};
}

} // namespace

DbFigures figuresFromDatabase(const QString& conninfo, const ReportQuery& query) {
    DbFigures result;
    PgConnection db;
    if (result.error = openReportDatabase(db, conninfo); !result.error.isEmpty()) {
        return result;
    }
    // Every figure from one snapshot, so that they add up while the stations ship.
    if (const PgResult r = db.exec("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY"); !r.ok()) {
        result.error = refusalText(db, r);
        return result;
    }
    // The rollups' hours are gathered into local days by sorting them with their times (8 bytes
    // a load): in memory, not through temporary files.
    db.exec("SET LOCAL work_mem = '256MB'");
    // COPY takes no parameters: the limits go in as literals the library escapes.
    const auto literal = [&db](const QByteArray& text) { return db.literal(text); };
    QByteArray station = "true";
    if (!query.station.isEmpty()) {
        const QByteArray name = db.literal(query.station.toUtf8());
        if (name.isEmpty()) {
            result.error = QStringLiteral("The station name %1 cannot be sent to the database.")
                               .arg(query.station);
            return result;
        }
        station = "station = " + name;
    }

    // From the previous span's start, when there is one: the summary compares the two.
    const std::optional<qint64> since = limitMs(query.since);
    const std::optional<qint64> until = limitMs(query.until);
    const std::optional<qint64> from =
        query.previousSince.isValid() ? limitMs(query.previousSince) : since;
    const SpanPlan read =
        planSpan(from, until, query.previousSince.isValid() ? since : std::nullopt);
    const SpanPlan span = planSpan(since, until);
    // The rollups' hours go into the local days they lie in, and their quarter hours into the
    // hours of day, where the zone's offsets are whole quarter hours; an hour that holds a local
    // midnight (a zone not whole hours from UTC) is read from the rows. Any other zone reads
    // every row.
    const TimeRange whole{from, until};
    const bool rolled = offsetsInSteps(query.zone, whole, 900);
    const QList<TimeRange> raw = rolled ? read.raw : QList<TimeRange>{whole};
    QList<qint64> buckets; // where local days (and the span) start, over the hours held
    QList<TimeRange> split;
    if (rolled && !read.rolled.isEmpty()) {
        const PgResult bounds =
            db.exec("SELECT (extract(epoch FROM min(hour)) * 1000)::bigint, "
                    "(extract(epoch FROM max(hour)) * 1000)::bigint + 3600000 FROM load_hours");
        if (!bounds.ok()) {
            result.error = refusalText(db, bounds);
            return result;
        }
        if (!bounds.isNull(0, 0)) {
            buckets = localDayStarts(query.zone, bounds.integer(0, 0), bounds.integer(0, 1));
            if (query.previousSince.isValid()) {
                buckets << spanStartMs(query);
                std::sort(buckets.begin(), buckets.end());
                buckets.erase(std::unique(buckets.begin(), buckets.end()), buckets.end());
            }
            split = hoursAcross(buckets, read.rolled);
        }
    }

    YieldTally tally(query.zone, spanStartMs(query));
    const auto copy = [&](const QByteArray& select, auto& reader) {
        const PgResult r = db.copyOut("COPY (" + select + ") TO STDOUT (FORMAT binary)",
                                      [&reader](QByteArrayView row) { return reader.take(row); });
        if (reader.damaged()) {
            result.error = QStringLiteral("The database's answer could not be read (not the "
                                          "binary rows asked for).");
        } else if (!r.ok()) {
            result.error = refusalText(db, r);
        }
        return result.error.isEmpty();
    };

    const char* key = query.by == GroupBy::Slot       ? "coalesce(slot, '')"
                      : query.by == GroupBy::Firmware ? "firmware"
                      : query.by == GroupBy::Release  ? "coalesce(release, '')"
                                                      : "''";
    const auto readRows = [&](const QByteArray& rows, YieldTally::Within within) {
        CopyReader<kLoadFields> reader([&tally, within](const auto& row, auto& texts) {
            return tallyLoad(tally, row, texts, within);
        });
        return copy("SELECT started_at, coalesce(station, ''), coalesce(slot, ''), " +
                        QByteArray(key) +
                        ", firmware, outcome, seconds, "
                        "CASE WHEN outcome <> 'confirmed' THEN coalesce(failure, '') END, "
                        "release FROM " +
                        rows + " AND " + station,
                    reader);
    };
    if (!raw.isEmpty() &&
        !readRows("load_facts WHERE (" + rangesCondition(raw, "started_at", literal) + ")",
                  YieldTally::Within::Rows)) {
        return result;
    }
    // An hour at a time by the index on started_at, however many hours.
    QList<qint64> splitHours;
    for (const TimeRange& hour : split) {
        splitHours << *hour.fromMs;
    }
    if (!split.isEmpty() &&
        !readRows("pg_catalog.unnest(" + timesArray(splitHours, literal) +
                      ") AS h(at) JOIN load_facts ON started_at >= h.at AND started_at < h.at + "
                      "interval '1 hour' WHERE true",
                  YieldTally::Within::Rollups)) {
        return result;
    }
    if (!buckets.isEmpty()) {
        tally.hoursOfDayByQuarter();
        CopyReader<kQuarterFields> quarters(
            [&tally](const auto& row, auto&) { return tallyQuarter(tally, row); });
        if (!copy("SELECT quarter, sum(loads)::bigint FROM load_quarters WHERE (" +
                      rangesCondition(read.rolled, "quarter", literal) + ") AND " + station +
                      " GROUP BY 1",
                  quarters)) {
            return result;
        }
        // By slot from the rollup that keeps it; else the hours with their releases.
        const bool bySlot = query.by == GroupBy::Slot;
        const char* hourKey = bySlot                          ? "slot"
                              : query.by == GroupBy::Firmware ? "firmware"
                              : query.by == GroupBy::Release  ? "release"
                                                              : "''";
        // The hours gathered by the database into the local day they lie in (on one side of
        // the span's start), each known by the day's first instant: far fewer rows than hours.
        CopyReader<kHourFields> hours(
            [&tally](const auto& row, auto& texts) { return tallyHour(tally, row, texts); });
        if (!copy("SELECT (d.at)[pg_catalog.width_bucket(hour, d.at)], station, " +
                      QByteArray(hourKey) +
                      ", firmware, outcome, sum(loads)::bigint, string_agg(seconds, ''::bytea) "
                      "FROM " +
                      (bySlot ? "slot_hours" : "load_hours") + ", (SELECT " +
                      timesArray(buckets, literal) + " AS at) d WHERE (" +
                      rangesCondition(read.rolled, "hour", literal) + ") AND " +
                      (split.isEmpty() ? "true"
                                       : "pg_catalog.width_bucket(hour, d.at) = "
                                         "pg_catalog.width_bucket(hour + interval '59:59.999999', "
                                         "d.at)") +
                      " AND " + station + " GROUP BY 1, 2, 3, 4, 5",
                  hours)) {
            return result;
        }
    }
    if (rolled && !span.rolled.isEmpty()) {
        CopyReader<kDayFields> perSlot(
            [&tally](const auto& row, auto& texts) { return tallySlot(tally, row, texts); });
        if (!copy("SELECT station, slot, outcome, failure, sum(loads)::bigint FROM load_days "
                  "WHERE (" +
                      rangesCondition(span.rolled, "day", literal) + ") AND " + station +
                      " GROUP BY 1, 2, 3, 4",
                  perSlot)) {
            return result;
        }
    }
    result.figures = tally.finish();
    if (const QString problem = readReleasesInForce(db, result.figures, since, until, literal);
        !problem.isEmpty()) {
        result.error = problem;
        return result;
    }

    // The units first loaded in the span: whole days from the hourly counts, the rest from
    // each unit's first load.
    const QByteArray firstsSql =
        "SELECT coalesce(sum(units), 0)::bigint, coalesce(sum(confirmed), 0)::bigint FROM ("
        "SELECT units, confirmed FROM first_hours WHERE (" +
        rangesCondition(span.rolled, "hour", literal) + ") AND " + station +
        " UNION ALL SELECT 1, confirmed::int FROM unit_firsts WHERE (" +
        rangesCondition(span.raw, "started_at", literal) + ") AND " + station + ") f";
    const PgResult firsts = db.exec(firstsSql.constData());
    if (!firsts.ok()) {
        result.error = refusalText(db, firsts);
        return result;
    }
    result.figures.firstPass.units = firsts.integer(0, 0);
    result.figures.firstPass.confirmedFirst = firsts.integer(0, 1);

    // A role granted the report before the table came reads the figures without it.
    const PgResult mayRead =
        db.exec("SELECT CASE WHEN to_regclass('load_conflicts') IS NULL THEN false ELSE "
                "has_table_privilege(to_regclass('load_conflicts'), 'SELECT') END");
    if (mayRead.ok() && mayRead.value(0, 0) == "t") {
        if (const PgResult c = db.exec("SELECT count(*) FROM load_conflicts"); c.ok()) {
            result.figures.conflicts = c.integer(0, 0);
        }
    }
    db.exec("COMMIT");
    return result;
}

} // namespace tqx::report
