// The central record's tables in PostgreSQL: `loads`, one row per load with a column per
// record field (and the whole record as jsonb, so that fields added later are never lost),
// `load_facts`, the narrow copy of what the yield report counts, kept by a trigger on loads,
// and `tqxload_schema`, the version of that layout.
//
// The programs create the tables, and upgrade them step by step, when they connect as a role
// that may; a role that may only insert and select works once the tables are in place.
#pragma once

#include <QString>

namespace tqx {

class PgConnection;

inline constexpr int kRecordSchemaVersion = 2;

// Brings the database to kRecordSchemaVersion. The problem in words (with what to do), or
// empty.
QString ensureRecordSchema(PgConnection& db);

struct CheckResult {
    QString summary; // "postgresql host/db: tables at layout 1; role loader may insert"
    QString problem; // what stands in the way, or empty
};

// Connects, brings the tables up to date, and asks whether this role may insert into loads.
CheckResult checkDatabase(const QString& conninfo);

// The statement that lets role ship records (an insert into loads adds to load_facts too).
QString grantToLoaders(const QString& role);

} // namespace tqx
