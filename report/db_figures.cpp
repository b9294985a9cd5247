#include "db_figures.h"

#include "record/pg_connection.h"

#include <map>
#include <tuple>

namespace tqx::report {

namespace {

// $1 since, $2 until, $3 station: each NULL for no limit.
#define TQX_FILTER                                                                                 \
    " FROM loads WHERE ($1::timestamptz IS NULL OR started_at >= $1::timestamptz)"                 \
    " AND ($2::timestamptz IS NULL OR started_at < $2::timestamptz)"                               \
    " AND ($3::text IS NULL OR host = $3::text) "

// $4: the grouping, as firmwareLabel() and the log's reading name it.
#define TQX_KEY                                                                                    \
    "CASE $4::text WHEN 'slot' THEN coalesce(slot, '') WHEN 'firmware' THEN "                      \
    "coalesce(nullif(regexp_replace(coalesce(firmware_path, ''), '^.*/', ''), ''), '?') || ' ' "   \
    "|| coalesce(nullif(left(firmware_sha256, 12), ''), '(no hash)') ELSE '' END"

#define TQX_SECONDS(fraction)                                                                      \
    "percentile_cont(" fraction ") WITHIN GROUP (ORDER BY seconds) "                               \
    "FILTER (WHERE outcome = 'confirmed')"

const char* const kRows =
    "SELECT started_at::date, coalesce(host, ''), " TQX_KEY ", count(*), "
    "count(*) FILTER (WHERE outcome = 'confirmed'), " TQX_SECONDS("0.5") ", " TQX_SECONDS("0.95")
        TQX_FILTER "GROUP BY 1, 2, 3";

const char* const kFailed =
    "SELECT started_at::date, coalesce(host, ''), " TQX_KEY ", outcome, count(*)" TQX_FILTER
    "AND outcome <> 'confirmed' GROUP BY 1, 2, 3, 4";

const char* const kTotals = "SELECT " TQX_SECONDS("0.5") ", " TQX_SECONDS("0.95") TQX_FILTER;

const char* const kHours =
    "SELECT extract(hour FROM started_at)::int, count(*)" TQX_FILTER "GROUP BY 1";

const char* const kSlots =
    "SELECT coalesce(host, ''), coalesce(slot, ''), count(*), "
    "count(*) FILTER (WHERE outcome <> 'confirmed')" TQX_FILTER
    "GROUP BY 1, 2 ORDER BY coalesce(host, '') COLLATE \"C\", coalesce(slot, '') COLLATE \"C\"";

const char* const kFailures =
    "SELECT coalesce(message, ''), outcome, count(*)" TQX_FILTER
    "AND outcome <> 'confirmed' GROUP BY 1, 2 "
    "ORDER BY count(*) DESC, coalesce(message, '') COLLATE \"C\", outcome COLLATE \"C\" "
    "LIMIT $4";

std::optional<QByteArray> timeParam(const QDateTime& t) {
    if (!t.isValid()) {
        return std::nullopt;
    }
    return t.toUTC().toString(Qt::ISODateWithMs).toUtf8();
}

std::optional<double> realOrNothing(const PgResult& r, int row, int column) {
    return r.isNull(row, column) ? std::nullopt : std::optional<double>(r.real(row, column));
}

// Byte order, as the log's reading sorts: the database's own collation may differ.
struct TextKey {
    QByteArray bytes;
    bool operator<(const TextKey& o) const { return bytes < o.bytes; }
};

} // namespace

DbFigures figuresFromDatabase(const QString& conninfo, const ReportQuery& query) {
    DbFigures result;
    PgConnection db;
    if (const QString problem = db.open(conninfo); !problem.isEmpty()) {
        result.error = QStringLiteral("The database cannot be reached (%1).").arg(problem);
        return result;
    }
    const auto failed = [&result, &db](const PgResult& r) {
        result.error = r.sqlState() == "42P01"
                           ? QStringLiteral("The database %1 holds no loads yet (no table loads): "
                                            "ship a log to it with tqxload-ship first.")
                                 .arg(db.where())
                           : QStringLiteral("The database refuses the report's query (%1).")
                                 .arg(r.errorText());
        return result;
    };
    if (const PgResult r = db.exec("SELECT set_config('TimeZone', $1, false)", {query.zone.id()});
        !r.ok()) {
        result.error = QStringLiteral("The database does not know the time zone %1 (%2); set TZ, "
                                      "for example TZ=UTC.")
                           .arg(QString::fromUtf8(query.zone.id()), r.errorText());
        return result;
    }
    const std::optional<QByteArray> station =
        query.station.isEmpty() ? std::nullopt : std::optional<QByteArray>(query.station.toUtf8());
    const QList<std::optional<QByteArray>> filter{timeParam(query.since), timeParam(query.until),
                                                  station};
    QList<std::optional<QByteArray>> grouped = filter;
    grouped.append(groupByName(query.by).toUtf8());

    YieldFigures& f = result.figures;
    using GroupKey = std::tuple<QDate, TextKey, TextKey>;
    std::map<GroupKey, GroupFigures> groups;
    const PgResult rows = db.exec(kRows, grouped);
    if (!rows.ok()) {
        return failed(rows);
    }
    for (int i = 0; i < rows.rows(); ++i) {
        GroupFigures g;
        g.day = QDate::fromString(rows.text(i, 0), Qt::ISODate);
        g.station = rows.text(i, 1);
        g.key = rows.text(i, 2);
        g.loads = rows.integer(i, 3);
        g.confirmed = rows.integer(i, 4);
        g.medianSeconds = realOrNothing(rows, i, 5);
        g.p95Seconds = realOrNothing(rows, i, 6);
        groups[{g.day, TextKey{rows.value(i, 1)}, TextKey{rows.value(i, 2)}}] = g;
        f.totals.loads += g.loads;
        f.totals.confirmed += g.confirmed;
    }
    const PgResult failures = db.exec(kFailed, grouped);
    if (!failures.ok()) {
        return failed(failures);
    }
    for (int i = 0; i < failures.rows(); ++i) {
        const GroupKey key{QDate::fromString(failures.text(i, 0), Qt::ISODate),
                           TextKey{failures.value(i, 1)}, TextKey{failures.value(i, 2)}};
        const QString outcome = failures.text(i, 3);
        groups[key].failed[outcome] += failures.integer(i, 4);
        f.totals.failed[outcome] += failures.integer(i, 4);
    }
    for (const auto& [key, g] : groups) {
        f.rows.append(g);
    }

    const PgResult totals = db.exec(kTotals, filter);
    if (!totals.ok()) {
        return failed(totals);
    }
    f.totals.medianSeconds = realOrNothing(totals, 0, 0);
    f.totals.p95Seconds = realOrNothing(totals, 0, 1);

    const PgResult hours = db.exec(kHours, filter);
    if (!hours.ok()) {
        return failed(hours);
    }
    for (int i = 0; i < hours.rows(); ++i) {
        const qint64 hour = hours.integer(i, 0);
        if (hour >= 0 && hour < 24) {
            f.loadsByHour[size_t(hour)] = hours.integer(i, 1);
        }
    }

    const PgResult perSlot = db.exec(kSlots, filter);
    if (!perSlot.ok()) {
        return failed(perSlot);
    }
    for (int i = 0; i < perSlot.rows(); ++i) {
        f.slotFailures.append(SlotFailures{perSlot.text(i, 0), perSlot.text(i, 1),
                                           perSlot.integer(i, 2), perSlot.integer(i, 3)});
    }

    QList<std::optional<QByteArray>> limited = filter;
    limited.append(QByteArray::number(kTopFailures));
    const PgResult top = db.exec(kFailures, limited);
    if (!top.ok()) {
        return failed(top);
    }
    for (int i = 0; i < top.rows(); ++i) {
        f.failures.append(FailureMessage{top.text(i, 0), top.text(i, 1), top.integer(i, 2)});
    }
    return result;
}

} // namespace tqx::report
