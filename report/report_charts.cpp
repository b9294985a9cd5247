#include "report_charts.h"

#include "text/safe_text.h"

#include <QBarCategoryAxis>
#include <QBarSeries>
#include <QBarSet>
#include <QBuffer>
#include <QChart>
#include <QCoreApplication>
#include <QGraphicsScene>
#include <QHorizontalBarSeries>
#include <QPainter>
#include <QSvgGenerator>
#include <QValueAxis>
#include <map>

namespace tqx::report {

namespace {

constexpr int kWidth = 900;
constexpr int kHeight = 380;

// Renders the chart (which the scene takes over) into an SVG element without the XML prologue.
QByteArray toSvg(QChart* chart, int height = kHeight) {
    chart->setAnimationOptions(QChart::NoAnimation);
    chart->legend()->setAlignment(Qt::AlignBottom);
    QFont title = chart->titleFont();
    title.setPointSize(12);
    title.setBold(true);
    chart->setTitleFont(title);
    QGraphicsScene scene;
    scene.addItem(chart);
    const QRectF area(0, 0, kWidth, height);
    chart->setGeometry(area);
    scene.setSceneRect(area);
    // The chart lays itself out in posted events.
    QCoreApplication::sendPostedEvents();
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    QSvgGenerator svg;
    svg.setOutputDevice(&buffer);
    svg.setSize(QSize(kWidth, height));
    svg.setViewBox(area);
    svg.setTitle(chart->title());
    {
        QPainter painter(&svg);
        painter.setRenderHint(QPainter::Antialiasing);
        scene.render(&painter, area, area);
    }
    const QByteArray text = buffer.data();
    const qsizetype start = text.indexOf("<svg");
    return start >= 0 ? text.mid(start) : text;
}

QValueAxis* countAxis(qint64 most) {
    auto* axis = new QValueAxis;
    axis->setRange(0, double(std::max<qint64>(most, 1)) * 1.1);
    axis->setLabelFormat(QStringLiteral("%d"));
    axis->applyNiceNumbers();
    return axis;
}

// One bar per label; horizontal bars read better for long labels.
QByteArray countBars(const QString& title, const QStringList& labels, const QList<qint64>& counts,
                     bool horizontal, int height) {
    auto* set = new QBarSet(title);
    for (const qint64 n : counts) {
        *set << double(n);
    }
    QAbstractBarSeries* series = horizontal
                                     ? static_cast<QAbstractBarSeries*>(new QHorizontalBarSeries)
                                     : static_cast<QAbstractBarSeries*>(new QBarSeries);
    series->append(set);
    auto* chart = new QChart;
    chart->setTitle(title);
    chart->addSeries(series);
    chart->legend()->hide();
    auto* categories = new QBarCategoryAxis;
    for (const QString& label : labels) {
        categories->append(safeText(label));
    }
    auto* values =
        countAxis(counts.isEmpty() ? 0 : *std::max_element(counts.begin(), counts.end()));
    chart->addAxis(categories, horizontal ? Qt::AlignLeft : Qt::AlignBottom);
    chart->addAxis(values, horizontal ? Qt::AlignBottom : Qt::AlignLeft);
    series->attachAxis(categories);
    series->attachAxis(values);
    return toSvg(chart, height);
}

QString labelOf(const SlotFailures& s) {
    return safeText(s.slot.isEmpty() ? s.station
                                     : QStringLiteral("%1 / %2").arg(s.station, s.slot));
}

} // namespace

QByteArray yieldPerDayChart(const YieldFigures& figures) {
    // Per day and station, whatever the table's grouping.
    std::map<QString, std::map<QDate, std::pair<qint64, qint64>>> byStation;
    QList<QDate> days;
    for (const GroupFigures& g : figures.rows) {
        auto& cell = byStation[g.station][g.day];
        cell.first += g.confirmed;
        cell.second += g.loads;
        if (!days.contains(g.day)) {
            days.append(g.day);
        }
    }
    std::sort(days.begin(), days.end());
    auto* series = new QBarSeries;
    for (const auto& [station, perDay] : byStation) {
        auto* set =
            new QBarSet(station.isEmpty() ? QStringLiteral("(no station)") : safeText(station));
        for (const QDate& day : days) {
            const auto it = perDay.find(day);
            const bool any = it != perDay.end() && it->second.second > 0;
            *set << (any ? 100.0 * double(it->second.first) / double(it->second.second) : 0.0);
        }
        series->append(set);
    }
    auto* chart = new QChart;
    chart->setTitle(QStringLiteral("Yield per day (% of loads confirmed)"));
    chart->addSeries(series);
    auto* x = new QBarCategoryAxis;
    for (const QDate& day : days) {
        x->append(day.toString(QStringLiteral("MM-dd")));
    }
    auto* y = new QValueAxis;
    y->setRange(0, 100);
    y->setLabelFormat(QStringLiteral("%d%"));
    chart->addAxis(x, Qt::AlignBottom);
    chart->addAxis(y, Qt::AlignLeft);
    series->attachAxis(x);
    series->attachAxis(y);
    return toSvg(chart);
}

QByteArray loadsPerHourChart(const YieldFigures& figures) {
    QStringList hours;
    QList<qint64> counts;
    for (int hour = 0; hour < 24; ++hour) {
        hours << QStringLiteral("%1").arg(hour, 2, 10, QLatin1Char('0'));
        counts << figures.loadsByHour[size_t(hour)];
    }
    return countBars(QStringLiteral("Loads per hour of the day"), hours, counts, false, kHeight);
}

QByteArray failuresByOutcomeChart(const YieldFigures& figures) {
    const QStringList outcomes = outcomeColumns(figures);
    QList<qint64> counts;
    for (const QString& outcome : outcomes) {
        counts << figures.totals.failed.value(outcome);
    }
    return countBars(QStringLiteral("Failures by outcome"), outcomes, counts, true,
                     60 + 40 * int(outcomes.size()));
}

QByteArray failuresBySlotChart(const YieldFigures& figures) {
    QStringList slotNames;
    QList<qint64> counts;
    for (const SlotFailures& s : figures.slotFailures) {
        slotNames << labelOf(s);
        counts << s.failed;
    }
    return countBars(QStringLiteral("Failures by slot"), slotNames, counts, true,
                     80 + 32 * int(std::max<qsizetype>(slotNames.size(), 1)));
}

} // namespace tqx::report
