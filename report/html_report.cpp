/*
 * Builds the page as one string from top to bottom: head, heading lines, summary tables, charts,
 * failures and the folded daily rows. tableHtml() and chartHtml() wrap what the table and chart
 * functions return; the figures are read here, not computed. Table and heading text is escaped on
 * its way in, while the charts' SVG goes in as markup.
 */
#include "html_report.h"

#include "process/wall_clock.h"
#include "report_charts.h"
#include "report_tables.h"
#include "text/safe_text.h"

namespace tqx::report {

namespace {

QString tableHtml(const ReportTable& table) {
    QString html = QStringLiteral("<h2>%1</h2>\n<table>\n<tr>").arg(table.title.toHtmlEscaped());
    for (qsizetype i = 0; i < table.headers.size(); ++i) {
        // value(i) gives false past the end of the flags, so a column without a flag is aligned
        // left, like text.
        html += QStringLiteral("<th%1>%2</th>")
                    .arg(table.numeric.value(i) ? QStringLiteral(" class=\"n\"") : QString(),
                         table.headers.at(i).toHtmlEscaped());
    }
    html += QStringLiteral("</tr>\n");
    for (qsizetype r = 0; r < table.rows.size(); ++r) {
        const bool total = table.lastRowIsTotal && r + 1 == table.rows.size();
        html += total ? QStringLiteral("<tr class=\"total\">") : QStringLiteral("<tr>");
        const QStringList& row = table.rows.at(r);
        for (qsizetype i = 0; i < row.size(); ++i) {
            // Escaping comes last, so that whatever safeText() returns is still plain text to the
            // browser. Both arguments go into one arg() call, which fills the markers in a single
            // pass: a cell that reads "%1" stays as it is.
            html += QStringLiteral("<td%1>%2</td>")
                        .arg(table.numeric.value(i) ? QStringLiteral(" class=\"n\"") : QString(),
                             safeText(row.at(i)).toHtmlEscaped());
        }
        html += QStringLiteral("</tr>\n");
    }
    // An empty table keeps its headings and gets one cell as wide as all of them.
    if (table.rows.isEmpty()) {
        html += QStringLiteral("<tr><td colspan=\"%1\">none</td></tr>\n").arg(table.headers.size());
    }
    return html + QStringLiteral("</table>\n");
}

QString chartHtml(const char* id, const QByteArray& svg) {
    // One arg() call for both: with a call each, a percent sign and digit inside the text put in
    // first could be taken for a marker.
    return QStringLiteral("<figure id=\"%1\">%2</figure>\n")
        .arg(QLatin1String(id), QString::fromUtf8(svg));
}

} // namespace

QByteArray htmlReport(const ReportQuery& query, const YieldFigures& figures,
                      const PageOptions& page) {
    QString html = QStringLiteral(R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
)");
    // Zero or a negative interval leaves the tag out, and the page then stays as loaded.
    if (page.refreshSeconds > 0) {
        html += QStringLiteral("<meta http-equiv=\"refresh\" content=\"%1\">\n")
                    .arg(page.refreshSeconds);
    }
    // No arg() runs over this block, so the percent signs in the style rules stand as written. The
    // summary rule styles the clickable line of the details element, not the div of class summary.
    html += QStringLiteral(R"(<meta name="viewport" content="width=device-width">
<title>TQX520 load yield</title>
<style>
body { font-family: sans-serif; margin: 2em; color: #222; background: #fff; }
table { border-collapse: collapse; margin-bottom: 2em; }
th, td { border-bottom: 1px solid #ccc; padding: 0.2em 0.7em; text-align: left; }
th.n, td.n { text-align: right; }
tr.total td { font-weight: bold; border-top: 2px solid #888; }
figure { margin: 0 0 2em 0; max-width: 900px; }
figure svg { width: 100%; height: auto; }
td { white-space: nowrap; }
td:last-child { white-space: normal; }
summary { font-size: 1.2em; font-weight: bold; cursor: pointer; margin-bottom: 1em; }
</style>
</head>
<body>
)");
    html +=
        QStringLiteral("<h1>TQX520 load yield</h1>\n<p>%1; made %2.<br>%3.</p>\n<p>%4.</p>\n")
            .arg(safeText(coverageText(query)).toHtmlEscaped(),
                 wallClockUtc().toTimeZone(query.zone).toString(QStringLiteral("yyyy-MM-dd HH:mm")),
                 safeText(previousSpanText(query)).toHtmlEscaped(),
                 firstPassText(figures.firstPass).toHtmlEscaped());
    html += QStringLiteral("<div class=\"summary\">\n");
    html += tableHtml(summaryTable(query, figures, GroupBy::Station));
    html += tableHtml(summaryTable(query, figures, GroupBy::Firmware));
    html += QStringLiteral("</div>\n");
    html += chartHtml("yield-over-time", yieldTrendChart(figures, page.target));
    html += chartHtml("failure-rate-by-slot", slotFailureRateChart(figures));
    html += chartHtml("failure-rate-by-firmware", firmwareFailureRateChart(figures));
    html += chartHtml("failures-by-outcome", failuresOverTimeChart(figures));
    html += chartHtml("load-time", loadTimeChart(figures));
    html += chartHtml("loads-per-hour", loadsPerHourChart(figures));
    html += tableHtml(failuresTable(figures));
    if (const QString conflicts = conflictsText(figures); !conflicts.isEmpty()) {
        html += QStringLiteral("<p class=\"conflicts\">%1</p>\n").arg(conflicts.toHtmlEscaped());
    }
    // Without the open attribute the rows start folded, and the browser unfolds them without a
    // script.
    html += QStringLiteral("<details>\n<summary>Loads per day, %1 rows</summary>\n")
                .arg(figures.rows.size());
    html += tableHtml(groupsTable(query, figures));
    html += QStringLiteral("</details>\n");
    html += QStringLiteral("</body>\n</html>\n");
    // The bytes must stay UTF-8, as the charset in the head declares.
    return html.toUtf8();
}

} // namespace tqx::report
