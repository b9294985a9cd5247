// The command line of tqxload-report. Parsing never exits and never prints; a problem comes
// back as text (exit status 64).
#pragma once

#include "yield_figures.h"

#include <QStringList>

namespace tqx::report {

inline constexpr int kExitUsage = 64;

struct ReportOptions {
    ReportQuery query;
    QString conninfo; // --db
    QString logPath;  // --log
    QString htmlPath;
    QString unitSerial; // --unit: that unit's history instead of the figures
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
