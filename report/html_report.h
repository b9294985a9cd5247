// The yield report as one self-contained HTML page: the tables and the charts (inline SVG),
// no script, nothing fetched from anywhere.
#pragma once

#include "yield_figures.h"

#include <QByteArray>

namespace tqx::report {

// Needs a QApplication for the charts.
QByteArray htmlReport(const ReportQuery& query, const YieldFigures& figures);

} // namespace tqx::report
