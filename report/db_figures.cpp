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

// Both percentiles from one sort of the group's times.
#define TQX_SECONDS                                                                                \
    "percentile_cont(ARRAY[0.5, 0.95]) WITHIN GROUP (ORDER BY seconds) "                           \
    "FILTER (WHERE outcome = 'confirmed')"

#define TQX_DAY "started_at::date"
#define TQX_HOUR "extract(hour FROM started_at)::int"

// The rows and the totals in one pass: the grouping set () is the totals row.
const char* const kRows =
    "SELECT " TQX_DAY ", coalesce(host, ''), " TQX_KEY ", count(*), "
    "count(*) FILTER (WHERE outcome = 'confirmed'), " TQX_SECONDS ", grouping(" TQX_DAY
    ")" TQX_FILTER "GROUP BY GROUPING SETS ((" TQX_DAY ", coalesce(host, ''), " TQX_KEY "), ())";

// Every count in one pass (hashed, given the memory); grouping() tells the sets apart.
enum CountSet { kByGroupOutcome = 0b011, kByHour = 0b101, kBySlot = 0b110 };
const char* const kCounts =
    "SELECT " TQX_DAY ", coalesce(host, ''), " TQX_KEY ", outcome, " TQX_HOUR
    ", coalesce(slot, ''), count(*), count(*) FILTER (WHERE outcome <> 'confirmed'), "
    "grouping(" TQX_DAY ", " TQX_HOUR ", coalesce(slot, ''))" TQX_FILTER
    "GROUP BY GROUPING SETS ((" TQX_DAY ", coalesce(host, ''), " TQX_KEY ", outcome), (" TQX_HOUR
    "), (coalesce(host, ''), coalesce(slot, '')))";

// Failures only, from their own index (failure: the message's first 300 characters).
const char* const kFailures =
    "SELECT failure, outcome, count(*)" TQX_FILTER "AND outcome <> 'confirmed' GROUP BY 1, 2";

std::optional<QByteArray> timeParam(const QDateTime& t) {
    if (!t.isValid()) {
        return std::nullopt;
    }
    return t.toUTC().toString(Qt::ISODateWithMs).toUtf8();
}

// The two values of a percentile array such as {19,19.9}, or nothing for NULL.
std::pair<std::optional<double>, std::optional<double>> percentiles(const PgResult& r, int row,
                                                                    int column) {
    if (r.isNull(row, column)) {
        return {};
    }
    const QList<QByteArray> values = r.value(row, column).mid(1).chopped(1).split(',');
    if (values.size() != 2) {
        return {};
    }
    return {values.at(0).toDouble(), values.at(1).toDouble()};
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
    // Room to hash every grouping at once; no compiling for queries this plain.
    db.exec("SELECT set_config('work_mem', '256MB', false), set_config('jit', 'off', false)");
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
        g.loads = rows.integer(i, 3);
        g.confirmed = rows.integer(i, 4);
        std::tie(g.medianSeconds, g.p95Seconds) = percentiles(rows, i, 5);
        if (rows.integer(i, 6) != 0) {
            f.totals = g;
            continue;
        }
        g.day = QDate::fromString(rows.text(i, 0), Qt::ISODate);
        g.station = rows.text(i, 1);
        g.key = rows.text(i, 2);
        groups[{g.day, TextKey{rows.value(i, 1)}, TextKey{rows.value(i, 2)}}] = g;
    }

    const PgResult counts = db.exec(kCounts, grouped);
    if (!counts.ok()) {
        return failed(counts);
    }
    std::map<std::pair<TextKey, TextKey>, SlotFailures> perSlot;
    for (int i = 0; i < counts.rows(); ++i) {
        const QString outcome = counts.text(i, 3);
        const qint64 n = counts.integer(i, 6);
        switch (counts.integer(i, 8)) {
        case kByGroupOutcome:
            if (outcome != u"confirmed") {
                const GroupKey key{QDate::fromString(counts.text(i, 0), Qt::ISODate),
                                   TextKey{counts.value(i, 1)}, TextKey{counts.value(i, 2)}};
                groups[key].failed[outcome] += n;
                f.totals.failed[outcome] += n;
            }
            break;
        case kByHour:
            if (const qint64 hour = counts.integer(i, 4); hour >= 0 && hour < 24) {
                f.loadsByHour[size_t(hour)] = n;
            }
            break;
        case kBySlot:
            perSlot[{TextKey{counts.value(i, 1)}, TextKey{counts.value(i, 5)}}] =
                SlotFailures{counts.text(i, 1), counts.text(i, 5), n, counts.integer(i, 7)};
            break;
        default:
            break;
        }
    }
    for (const auto& [key, g] : groups) {
        f.rows.append(g);
    }
    for (const auto& [key, slot] : perSlot) {
        f.slotFailures.append(slot);
    }
    const PgResult failures = db.exec(kFailures, filter);
    if (!failures.ok()) {
        return failed(failures);
    }
    for (int i = 0; i < failures.rows(); ++i) {
        f.failures.append(
            FailureMessage{failures.text(i, 0), failures.text(i, 1), failures.integer(i, 2)});
    }
    keepTopFailures(f.failures);
    return result;
}

} // namespace tqx::report
