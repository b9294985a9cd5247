// The yield figures from a load log read here, for a bench without the central database.
#pragma once

#include "yield_figures.h"

#include <QStringList>

namespace tqx::report {

struct LogFigures {
    YieldFigures figures;
    QString error;       // the log could not be read
    QStringList skipped; // lines that are not records, each named
};

// A record read twice (the same id) counts once, as in the database.
LogFigures figuresFromLog(const QString& path, const ReportQuery& query);

} // namespace tqx::report
