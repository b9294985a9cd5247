#include "report_charts.h"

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

QString labelOf(const SlotFailures& s) {
    return s.slot.isEmpty() ? s.station : QStringLiteral("%1 / %2").arg(s.station, s.slot);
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
        auto* set = new QBarSet(station.isEmpty() ? QStringLiteral("(no host)") : station);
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
    auto* set = new QBarSet(QStringLiteral("loads"));
    auto* x = new QBarCategoryAxis;
    qint64 most = 0;
    for (int hour = 0; hour < 24; ++hour) {
        const qint64 n = figures.loadsByHour[size_t(hour)];
        *set << double(n);
        most = std::max(most, n);
        x->append(QStringLiteral("%1").arg(hour, 2, 10, QLatin1Char('0')));
    }
    auto* series = new QBarSeries;
    series->append(set);
    auto* chart = new QChart;
    chart->setTitle(QStringLiteral("Loads per hour of the day"));
    chart->addSeries(series);
    chart->legend()->hide();
    auto* y = countAxis(most);
    chart->addAxis(x, Qt::AlignBottom);
    chart->addAxis(y, Qt::AlignLeft);
    series->attachAxis(x);
    series->attachAxis(y);
    return toSvg(chart);
}

QByteArray failuresByOutcomeChart(const YieldFigures& figures) {
    auto* set = new QBarSet(QStringLiteral("failed loads"));
    auto* y = new QBarCategoryAxis;
    qint64 most = 0;
    const QStringList outcomes = outcomeColumns(figures);
    for (const QString& outcome : outcomes) {
        const qint64 n = figures.totals.failed.value(outcome);
        *set << double(n);
        most = std::max(most, n);
        y->append(outcome);
    }
    auto* series = new QHorizontalBarSeries;
    series->append(set);
    auto* chart = new QChart;
    chart->setTitle(QStringLiteral("Failures by outcome"));
    chart->addSeries(series);
    chart->legend()->hide();
    auto* x = countAxis(most);
    chart->addAxis(y, Qt::AlignLeft);
    chart->addAxis(x, Qt::AlignBottom);
    series->attachAxis(y);
    series->attachAxis(x);
    return toSvg(chart, 60 + 40 * int(outcomes.size()));
}

QByteArray failuresBySlotChart(const YieldFigures& figures) {
    auto* set = new QBarSet(QStringLiteral("failed loads"));
    auto* y = new QBarCategoryAxis;
    qint64 most = 0;
    for (const SlotFailures& s : figures.slotFailures) {
        *set << double(s.failed);
        most = std::max(most, s.failed);
        y->append(labelOf(s));
    }
    auto* series = new QHorizontalBarSeries;
    series->append(set);
    auto* chart = new QChart;
    chart->setTitle(QStringLiteral("Failures by slot"));
    chart->addSeries(series);
    chart->legend()->hide();
    auto* x = countAxis(most);
    chart->addAxis(y, Qt::AlignLeft);
    chart->addAxis(x, Qt::AlignBottom);
    series->attachAxis(y);
    series->attachAxis(x);
    return toSvg(chart, 80 + 32 * int(std::max<qsizetype>(figures.slotFailures.size(), 1)));
}

} // namespace tqx::report
