// The yield report as one self-contained HTML page: the tables and the charts (inline SVG),
// no script, nothing fetched from anywhere.
#pragma once

#include "yield_figures.h"

#include <QByteArray>
#include <optional>

namespace tqx::report {

// Needs a QApplication for the charts.
struct PageOptions {
    std::optional<double> target; // yield in percent, drawn as a dashed line
    int refreshSeconds = 0;       // the page reloads itself at this interval; 0: never
};

QByteArray htmlReport(const ReportQuery& query, const YieldFigures& figures,
                      const PageOptions& page = {});

} // namespace tqx::report
