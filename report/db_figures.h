// The yield figures from the central database: each figure one aggregate query, filtered by
// the time range and station through the indexes on (started_at) and (host, started_at).
#pragma once

#include "yield_figures.h"

namespace tqx::report {

struct DbFigures {
    YieldFigures figures;
    QString error;
};

DbFigures figuresFromDatabase(const QString& conninfo, const ReportQuery& query);

} // namespace tqx::report
