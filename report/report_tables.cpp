/*
 * Turns figures that are already computed into tables of strings and lines of words; it reads no
 * source and prints nothing. Each table builder fills headers, numeric flags and rows side by
 * side, so these must keep the same number and order of columns, and shared helpers give a totals
 * row the same number cells as the rows above it. Text taken from records stays as it came until
 * tableText() cleans the cells and pads the columns. The lines about the spans do not go through
 * that step, so they must clean what they quote themselves.
 */
#include "report_tables.h"

#include "text/safe_text.h"

#include <cmath>

namespace tqx::report {

namespace {

// A missing time is shown as a dash, so that it cannot be read as 0.0 seconds.
QString secondsText(const std::optional<double>& s) {
    return s ? QString::number(*s, 'f', 1) : QStringLiteral("-");
}

// Five fixed cells, then one per outcome in the caller's order, which must be that of the outcome
// headers. An outcome this group never had yields the container's default and shows 0, so the row
// stays as long as the header.
QStringList figureCells(const GroupFigures& g, const QStringList& outcomes) {
    QStringList cells{QString::number(g.loads), QString::number(g.confirmed),
                      QString::number(yieldPercent(g), 'f', 1), secondsText(g.medianSeconds),
                      secondsText(g.p95Seconds)};
    for (const QString& outcome : outcomes) {
        cells << QString::number(g.failed.value(outcome));
    }
    return cells;
}

QString percentText(const std::optional<double>& p, bool signedValue = false) {
    if (!p) {
        return QStringLiteral("-");
    }
    // Rounding comes before the choice of sign, so that sign and digits agree: 0.04 becomes 0.0
    // without a plus, 0.06 becomes +0.1. A value of -0.04 rounds to negative zero, which compares
    // equal to 0.0 and is replaced by it, so that no minus stands before a zero.
    const double rounded = std::round(*p * 10.0) / 10.0;
    const QString text = QString::number(rounded == 0.0 ? 0.0 : rounded, 'f', 1);
    return signedValue && rounded > 0.0 ? u'+' + text : text;
}

// The six cells after the name, for a row and for the total alike. A yield or change without a
// value shows a dash, and only the change carries a plus.
QStringList summaryCells(const SummaryFigures& s, const ReportQuery& query) {
    return {QString::number(s.loads),
            QString::number(s.confirmed),
            percentText(summaryYield(s)),
            percentText(previousYield(s, query)),
            percentText(yieldChange(s, query), true),
            secondsText(s.medianSeconds)};
}

} // namespace

ReportTable summaryTable(const ReportQuery& query, const YieldFigures& figures, GroupBy by) {
    const bool firmware = by == GroupBy::Firmware;
    ReportTable t;
    t.title = firmware ? QStringLiteral("Per firmware") : QStringLiteral("Per station");
    t.headers = QStringList{
        groupByName(by),           QStringLiteral("loads"),    QStringLiteral("confirmed"),
        QStringLiteral("yield %"), QStringLiteral("before %"), QStringLiteral("change"),
        QStringLiteral("median s")};
    t.numeric = QList<bool>{false, true, true, true, true, true, true};
    // A station's release in force: that of its latest load in the span.
    if (!firmware) {
        t.headers << QStringLiteral("release");
        t.numeric << false;
    }
    for (const SummaryFigures& s : firmware ? figures.firmwareSummary : figures.stationSummary) {
        QStringList row = QStringList{s.name} + summaryCells(s, query);
        if (!firmware) {
            row << (s.release.isEmpty() ? QStringLiteral("none") : s.release);
        }
        t.rows << row;
    }
    QStringList total = QStringList{QStringLiteral("total")} + summaryCells(figures.overall, query);
    // A release has no total, but the row still needs a cell for that column to match the headers.
    if (!firmware) {
        total << QString();
    }
    t.rows << total;
    t.lastRowIsTotal = true;
    return t;
}

QString previousSpanText(const ReportQuery& query) {
    if (!query.previousSince.isValid()) {
        return QStringLiteral("no earlier span to compare with (give --since)");
    }
    const auto when = [&query](const QDateTime& t) {
        return t.toTimeZone(query.zone).toString(QStringLiteral("yyyy-MM-dd HH:mm"));
    };
    // The earlier span ends where this one begins, so query.since serves as its end.
    return QStringLiteral("before: the span of the same length from %1 to %2")
        .arg(when(query.previousSince), when(query.since));
}

ReportTable groupsTable(const ReportQuery& query, const YieldFigures& figures) {
    const QStringList outcomes = outcomeColumns(figures);
    ReportTable t;
    t.title = QStringLiteral("Loads per day");
    t.headers = QStringList{QStringLiteral("day"), QStringLiteral("station")};
    // The station already has its column, so grouping by it adds none: textColumns is then 2, and
    // 3 for any other grouping.
    if (query.by != GroupBy::Station) {
        t.headers << groupByName(query.by);
    }
    const qsizetype textColumns = t.headers.size();
    t.headers << QStringLiteral("loads") << QStringLiteral("confirmed") << QStringLiteral("yield %")
              << QStringLiteral("median s") << QStringLiteral("p95 s") << outcomes;
    // Text columns come first, so position alone decides the alignment. With three of them,
    // columns 0 to 2 are text and everything from loads on is a number, however many outcomes
    // follow.
    for (qsizetype i = 0; i < t.headers.size(); ++i) {
        t.numeric << (i >= textColumns);
    }
    for (const GroupFigures& g : figures.rows) {
        QStringList row{g.day.toString(Qt::ISODate), g.station};
        if (query.by == GroupBy::Release) {
            row << releaseText(g.key);
        } else if (query.by != GroupBy::Station) {
            row << g.key;
        }
        t.rows << row + figureCells(g, outcomes);
    }
    QStringList total{QStringLiteral("total")};
    // Empty cells fill the remaining text columns, so that the totals land under their own
    // headers.
    while (total.size() < textColumns) {
        total << QString();
    }
    t.rows << total + figureCells(figures.totals, outcomes);
    t.lastRowIsTotal = true;
    return t;
}

// There is no totals row, so lastRowIsTotal stays false, and the failures keep the order they
// arrive in. The message comes last because tableText() leaves a last text column unpadded: a long
// message then adds no spaces to the other lines.
ReportTable failuresTable(const YieldFigures& figures) {
    ReportTable t;
    t.title = QStringLiteral("Most frequent failures");
    t.headers =
        QStringList{QStringLiteral("loads"), QStringLiteral("outcome"), QStringLiteral("message")};
    t.numeric = QList<bool>{true, false, false};
    for (const FailureMessage& f : figures.failures) {
        t.rows << QStringList{QString::number(f.count), f.outcome,
                              f.message.isEmpty() ? QStringLiteral("(no message)") : f.message};
    }
    return t;
}

QString coverageText(const ReportQuery& query) {
    const auto day = [&query](const QDateTime& t) {
        return t.toTimeZone(query.zone).toString(QStringLiteral("yyyy-MM-dd HH:mm"));
    };
    QString range;
    if (query.since.isValid() && query.until.isValid()) {
        range = QStringLiteral("from %1 to %2").arg(day(query.since), day(query.until));
    } else if (query.since.isValid()) {
        range = QStringLiteral("from %1 on").arg(day(query.since));
    } else if (query.until.isValid()) {
        range = QStringLiteral("until %1").arg(day(query.until));
    } else {
        range = QStringLiteral("all loads");
    }
    // The name is cleaned here because this line is printed without passing through tableText().
    // An empty station means no filter.
    const QString stations = query.station.isEmpty()
                                 ? QStringLiteral("every station")
                                 : QStringLiteral("station %1").arg(safeText(query.station));
    // One arg() call with all four texts replaces the markers in a single pass, so a station name
    // that contains %3 is left as it is.
    return QStringLiteral("%1, %2, by %3; days and hours in %4")
        .arg(range, stations, groupByName(query.by), QString::fromUtf8(query.zone.id()));
}

QString tableText(const ReportTable& given) {
    // A cell is one cell whatever a record put in it: no line break, no terminal command.
    ReportTable table = given;
    for (QStringList& row : table.rows) {
        for (QString& cell : row) {
            cell = safeText(cell);
        }
    }
    // Widths are taken from the cleaned cells, since those are what is printed. A header counts
    // towards its column's width, and cells beyond the last header are ignored here and in line().
    QList<qsizetype> widths;
    for (const QString& h : table.headers) {
        widths << h.size();
    }
    for (const QStringList& row : table.rows) {
        for (qsizetype i = 0; i < row.size() && i < widths.size(); ++i) {
            widths[i] = std::max(widths[i], row.at(i).size());
        }
    }
    const auto line = [&](const QStringList& cells) {
        QStringList padded;
        for (qsizetype i = 0; i < cells.size() && i < widths.size(); ++i) {
            const bool last = i + 1 == cells.size();
            // Numbers are right-aligned even in the last column, while a last text cell needs no
            // padding. A column without a flag counts as text, because value() then gives false.
            padded << (table.numeric.value(i) ? cells.at(i).rightJustified(widths.at(i))
                       : last                 ? cells.at(i)
                                              : cells.at(i).leftJustified(widths.at(i)));
        }
        QString text = padded.join(QStringLiteral("  "));
        while (text.endsWith(u' ')) { // an empty last cell
            text.chop(1);
        }
        return text + u'\n';
    };
    QString text = table.title + u'\n' + line(table.headers);
    for (const QStringList& row : table.rows) {
        text += line(row);
    }
    return text;
}

} // namespace tqx::report
