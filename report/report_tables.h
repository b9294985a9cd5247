// The report's tables as rows of text, for the terminal and for the page alike.
#pragma once

#include "yield_figures.h"

#include <QStringList>

namespace tqx::report {

struct ReportTable {
    QString title;
    QStringList headers;
    QList<bool> numeric; // per column: right-aligned
    QList<QStringList> rows;
    bool lastRowIsTotal = false;
};

// Per day and station (and slot or firmware): loads, confirmed, yield, load times, failures
// by outcome; the totals last.
ReportTable groupsTable(const ReportQuery& query, const YieldFigures& figures);
ReportTable failuresTable(const YieldFigures& figures);
// The span's totals per station (or per firmware): loads, confirmed, yield, the previous
// span's yield and the change in points, median time; the totals last.
ReportTable summaryTable(const ReportQuery& query, const YieldFigures& figures, GroupBy by);

// What the summary's "before" column compares with, in words.
QString previousSpanText(const ReportQuery& query);

// What the report covers, in words: "2026-03-01 to 2026-03-05, all stations, by slot; days in UTC".
QString coverageText(const ReportQuery& query);

// Columns padded to their widest cell; each cell's text made safe (text/safe_text.h).
QString tableText(const ReportTable& table);

} // namespace tqx::report
