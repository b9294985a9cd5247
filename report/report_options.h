// The command line of tqxload-report. Parsing never exits and never prints; a problem comes
// back as text (exit status 64).
#pragma once

#include "tqx_config.h"
#include "yield_figures.h"

#include <QStringList>
#include <optional>

namespace tqx::report {

using tqx::kExitUsage;
inline constexpr int kMostEverySeconds = 86400;

struct ReportOptions {
    ReportQuery query;
    QString conninfo; // --db
    QString logPath;  // --log
    QString htmlPath;
    std::optional<double> target; // --target: the yield aimed at, in percent
    int everySeconds = 0;         // --every: rewrite the page at this interval; 0: once
    QString unitSerial;           // --unit: that unit's history instead of the figures
    bool json = false;
    bool help = false;
    bool version = false;
};

struct ParsedReportLine {
    ReportOptions options;
    QString error;
};

ParsedReportLine parseReportLine(const QStringList& arguments);
QString reportHelpText();

} // namespace tqx::report
