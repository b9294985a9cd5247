// The central record's tables in PostgreSQL: `loads`, one row per load with a column per
// record field (and the whole record as jsonb, so that fields added later are never lost),
// `load_facts`, the narrow copy of what the yield report counts, kept by a trigger on loads
// that runs with the owner's rights (so the stations need INSERT on loads alone),
// `load_conflicts`, records whose id the database already held with other contents,
// `tqxload_identity`, this database's own id, `tqxload_schema`, the version of the layout, and
// views of the report's figures for dashboards (readable by whoever may read load_facts), and
// the report's rollups per hour (also per slot), quarter hour and day, kept by a trigger on
// load_facts, and the releases a release engineer published and recalled (`releases`,
// `recalls`). Each step of the layout is a file of SQL in layout/, built into the programs.
//
// The programs create the tables, and upgrade them step by step, when they connect as a role
// that may; a role that may only insert into loads works once the tables are in place.
#pragma once

#include <QString>
#include <QStringList>

namespace tqx {

class PgConnection;

inline constexpr int kRecordSchemaVersion = 9;

// Brings the database to layout `version` (an earlier one only for tests of an upgrade), a
// step a transaction. The problem in words (with what to do), or empty.
QString ensureRecordSchema(PgConnection& db, int version = kRecordSchemaVersion);

struct CheckResult {
    QStringList summary; // where, the layout, and what this role may do, a line each
    QString problem;     // what stands in the way, or empty
};

// Connects, brings the tables up to date, and tells what this role may do: send records, read
// the report, change the tables; and a right it should not have (writing the report's copy).
// A problem when it may neither send nor read.
CheckResult checkDatabase(const QString& conninfo);

// The statements that let a role do its part, role quoted as an SQL identifier: the stations
// add loads and read releases, the supervisor reads, the release engineer publishes and
// recalls releases.
QString grantToLoaders(const QString& quotedRole);
QString grantToSupervisor(const QString& quotedRole);
QString grantToReleaser(const QString& quotedRole);

} // namespace tqx
