/*
 * Collects the loads recorded for one unit serial, from the database or from a log, into one form,
 * and turns that form into a table or a JSON object. Both readers take the same limits of time and
 * station and deliver the loads oldest first, so the output functions need not treat the sources
 * differently. A failure comes back as text in error, which a caller must check before it uses the
 * loads. Finding no load is not a failure.
 */
#include "unit_history.h"

#include "db_figures.h"
#include "log_records.h"
#include "pg_connection.h"

#include <QJsonArray>
#include <algorithm>

namespace tqx::report {

namespace {

// Written in UTC with milliseconds and a Z, so that the session's time zone cannot shift a limit.
// An invalid time would give an empty text, so the optional limits are tested with isValid()
// first.
QByteArray isoTime(const QDateTime& t) {
    return t.toUTC().toString(Qt::ISODateWithMs).toUtf8();
}

} // namespace

UnitHistory unitHistoryFromDatabase(const QString& conninfo, const QString& serial,
                                    const ReportQuery& query) {
    UnitHistory result;
    PgConnection db;
    if (result.error = openReportDatabase(db, conninfo); !result.error.isEmpty()) {
        return result;
    }
    // Unset limits are NULL, so that one statement with its parameters serves every query.
    const auto orNull = [](const QByteArray& value) {
        return value.isEmpty() ? std::optional<QByteArray>() : std::optional<QByteArray>(value);
    };
    // The start is formatted in UTC with a Z, so that QDateTime can parse it whatever the
    // session's settings. A load without a station goes by its host, in the output and in the
    // filter alike. The casts give a NULL parameter its type. The lower limit is included and the
    // upper is not, and id settles the order of loads with equal starts.
    const PgResult r = db.exec(
        "SELECT to_char(started_at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"'), "
        "coalesce(nullif(station, ''), host, ''), coalesce(slot, ''), "
        "tqxload_firmware_label(firmware_path, firmware_sha256), "
        "outcome, coalesce(message, ''), coalesce(unit_serial_source, '') "
        "FROM loads WHERE unit_serial = $1 "
        "AND ($2::timestamptz IS NULL OR started_at >= $2::timestamptz) "
        "AND ($3::timestamptz IS NULL OR started_at < $3::timestamptz) "
        "AND ($4::text IS NULL OR coalesce(nullif(station, ''), host) = $4::text) "
        "ORDER BY started_at, id",
        {serial.toUtf8(), orNull(query.since.isValid() ? isoTime(query.since) : QByteArray()),
         orNull(query.until.isValid() ? isoTime(query.until) : QByteArray()),
         orNull(query.station.toUtf8())});
    if (!r.ok()) {
        // A missing column or table gets a message of its own; any other refusal carries the error
        // text of the result.
        if (r.sqlState() == "42703" || r.sqlState() == "42P01") { // an earlier layout, or none
            result.error = olderTablesText(db);
        } else {
            result.error =
                QStringLiteral("The database refuses the unit's query (%1).").arg(r.errorText());
        }
        return result;
    }
    // The numbers are positions in the SELECT list, so a column added in its middle shifts those
    // after it.
    for (int row = 0; row < r.rows(); ++row) {
        UnitLoad load;
        load.start = QDateTime::fromString(r.text(row, 0), Qt::ISODateWithMs);
        load.station = r.text(row, 1);
        load.slot = r.text(row, 2);
        load.firmware = r.text(row, 3);
        load.outcome = r.text(row, 4);
        load.message = r.text(row, 5);
        load.serialSource = r.text(row, 6);
        result.loads << load;
    }
    return result;
}

UnitHistory unitHistoryFromLog(const QString& path, const QString& serial,
                               const ReportQuery& query) {
    UnitHistory result;
    // The limits of time and station are handed to the reader, along with the list for skipped
    // lines; the serial is compared here, and exactly.
    result.error = forEachLogRecord(
        path, query.since, query.until, query.station, result.skipped, [&](const LoadRow& row) {
            if (row.unitSerial != serial) {
                return;
            }
            // Filled by position, so this order must follow the members of UnitLoad.
            result.loads << UnitLoad{row.start,
                                     row.station,
                                     row.slot,
                                     firmwareLabel(row.firmwarePath, row.firmwareSha256),
                                     row.outcome,
                                     row.message,
                                     row.unitSerialSource};
        });
    // Loads passed on before the failure can still be in the list, unsorted.
    if (!result.error.isEmpty()) {
        return result;
    }
    // A log is appended in time order by each station, not across stations that share it.
    std::stable_sort(result.loads.begin(), result.loads.end(),
                     [](const UnitLoad& a, const UnitLoad& b) { return a.start < b.start; });
    // Loads with equal starts keep their order in the log, because the sort is stable.
    return result;
}

// Times are shown in the query's zone, to the second. Text from records goes in as it came, and
// tableText() cleans it for the terminal.
ReportTable unitHistoryTable(const QString& serial, const ReportQuery& query,
                             const UnitHistory& history) {
    ReportTable table;
    table.title = QStringLiteral("Unit %1: %2 load(s)").arg(serial).arg(history.loads.size());
    table.headers = QStringList{QStringLiteral("When"),    QStringLiteral("Station"),
                                QStringLiteral("Slot"),    QStringLiteral("Firmware"),
                                QStringLiteral("Outcome"), QStringLiteral("Serial from"),
                                QStringLiteral("Message")};
    // No column is right-aligned. The message is last, so its length does not push other columns
    // apart.
    table.numeric = QList<bool>(table.headers.size(), false);
    for (const UnitLoad& load : history.loads) {
        table.rows << QStringList{
            load.start.toTimeZone(query.zone).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")),
            load.station,
            load.slot,
            load.firmware,
            load.outcome,
            load.serialSource,
            load.message};
    }
    return table;
}

// Unlike in the table, times stay in UTC with milliseconds; time_zone names the query's zone for a
// reader that wants local times. Texts go in raw, since QJsonDocument escapes them when it writes.
QJsonObject unitHistoryJson(const QString& serial, const ReportQuery& query,
                            const UnitHistory& history, const QString& source) {
    QJsonArray loads;
    for (const UnitLoad& load : history.loads) {
        loads.append(QJsonObject{{"start", QString::fromUtf8(isoTime(load.start))},
                                 {"station", load.station},
                                 {"slot", load.slot},
                                 {"firmware", load.firmware},
                                 {"outcome", load.outcome},
                                 {"message", load.message},
                                 {"serial_source", load.serialSource}});
    }
    // A limit that was not given becomes null instead of an empty string, and so does an empty
    // station below.
    const auto timeOrNull = [](const QDateTime& t) {
        return t.isValid() ? QJsonValue(QString::fromUtf8(isoTime(t)))
                           : QJsonValue(QJsonValue::Null);
    };
    // The loads key is present even when the unit has none; its array is then empty.
    return QJsonObject{
        {"source", source},
        {"unit", serial},
        {"since", timeOrNull(query.since)},
        {"until", timeOrNull(query.until)},
        {"station", query.station.isEmpty() ? QJsonValue() : QJsonValue(query.station)},
        {"time_zone", QString::fromUtf8(query.zone.id())},
        {"loads", loads}};
}

} // namespace tqx::report
