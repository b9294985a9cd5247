// The yield figures from the central database, in one snapshot: whole UTC days from the
// rollups (their hours gathered by the database into the report's local days), the rest from
// the narrow rows of load_facts (by its indexes on started_at and station), in PostgreSQL's
// binary form, counted here as a load log's records are.
#pragma once

#include "yield_figures.h"

namespace tqx {
class PgConnection;
}

namespace tqx::report {

// Opens the database; on failure, the sentence that says why and what to do (empty: open).
QString openReportDatabase(PgConnection& db, const QString& conninfo);

// What to do about a database whose tables are of an earlier layout than this program reads.
QString olderTablesText(const PgConnection& db);

struct DbFigures {
    YieldFigures figures;
    QString error;
};

DbFigures figuresFromDatabase(const QString& conninfo, const ReportQuery& query);

} // namespace tqx::report
