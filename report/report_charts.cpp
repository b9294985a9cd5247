/*
 * Turns yield figures into SVG charts. The public functions follow one path: they sum or list the
 * figures, fill Qt Charts series, add series and axes to a QChart, attach the two, and end in
 * toSvg(), which styles, lays out and renders the chart. The charts over time share bucketsOf()
 * and timeAxis(), so a bucket's index is also its x position, while both failure-rate charts only
 * prepare a list for rateBars(). Station, slot, firmware and outcome names are escaped with
 * safeText() where they enter a chart.
 */
#include "report_charts.h"

#include "text/safe_text.h"

#include <QBarCategoryAxis>
#include <QBarSeries>
#include <QBarSet>
#include <QBuffer>
#include <QCategoryAxis>
#include <QChart>
#include <QCoreApplication>
#include <QGraphicsScene>
#include <QHorizontalBarSeries>
#include <QLineSeries>
#include <QPainter>
#include <QStackedBarSeries>
#include <QSvgGenerator>
#include <QValueAxis>
#include <algorithm>
#include <array>
#include <cmath>
#include <map>

namespace tqx::report {

namespace {

constexpr int kWidth = 900;
constexpr int kHeight = 400;
// One more is drawn when there are exactly nine stations, since a line for "others" would then
// stand for a single station and save nothing.
constexpr int kTopStations = 8;
constexpr int kTopBars = 20;
constexpr int kMostDays = 90; // beyond, the charts over time count per week
constexpr int kMostLabels = 10;

// Okabe and Ito's colours, then Paul Tol's, apart for the colour-blind; "others" are grey.
const QList<QColor>& palette() {
    static const QList<QColor> colours{QColor(QRgb(0x0072B2)), QColor(QRgb(0xE69F00)),
                                       QColor(QRgb(0x009E73)), QColor(QRgb(0xD55E00)),
                                       QColor(QRgb(0xCC79A7)), QColor(QRgb(0x56B4E9)),
                                       QColor(QRgb(0x332288)), QColor(QRgb(0x999933)),
                                       QColor(QRgb(0x882255)), QColor(QRgb(0x000000))};
    return colours;
}
const QColor kOthers(QRgb(0x999999));

// Stacked outcomes sit side by side: vermilion, too near orange there, comes last.
const QColor& outcomeColour(qsizetype index) {
    // Maps a position to a palette index: 3 gives colour 4, 9 gives colour 3, and 10 wraps round
    // to colour 0. The entries must stay valid indices of palette(), so a colour taken out there
    // has to go here too.
    static constexpr std::array<int, 10> order{0, 1, 2, 4, 5, 6, 7, 8, 9, 3};
    return palette().at(order[size_t(index) % order.size()]);
}

// The page's sans-serif; the SVG names the family, so the browser uses its own.
QFont chartFont(int pixels, bool bold = false) {
    QFont font(QStringLiteral("sans-serif"));
    font.setPixelSize(pixels);
    font.setBold(bold);
    return font;
}

// Reaches only the axes already added to the chart, which is why toSvg() must come last in each
// chart function.
void styleAxes(QChart* chart) {
    for (QAbstractAxis* axis : chart->axes()) {
        axis->setLabelsFont(chartFont(13));
        axis->setTitleFont(chartFont(13));
        // Fewer labels, never "...": a label is only given where it has room.
        axis->setTruncateLabels(false);
    }
}

// Renders the chart (which the scene takes over) into an SVG element without the XML prologue.
QByteArray toSvg(QChart* chart, int height = kHeight) {
    // An animated chart would be drawn in its starting state, as it is rendered only once and
    // straight away.
    chart->setAnimationOptions(QChart::NoAnimation);
    // Top is where Qt Charts puts a legend by default, so this moves only legends whose place was
    // not chosen; the yield chart's legend stays at the right.
    if (chart->legend()->alignment() == Qt::AlignTop) {
        chart->legend()->setAlignment(Qt::AlignBottom);
    }
    chart->legend()->setFont(chartFont(13));
    chart->setTitleFont(chartFont(16, true));
    styleAxes(chart);
    QGraphicsScene scene;
    // From here the scene owns the chart and deletes it, with its series and axes, when this
    // function returns. Callers must not touch the chart afterwards.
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
        // The inner block ends the painter before the buffer is read, because QSvgGenerator
        // completes its output only when painting ends.
        QPainter painter(&svg);
        painter.setRenderHint(QPainter::Antialiasing);
        scene.render(&painter, area, area);
    }
    const QByteArray text = buffer.data();
    const qsizetype start = text.indexOf("<svg");
    return start >= 0 ? text.mid(start) : text;
}

// Raw text: made safe where it is drawn.
QString nameOf(const QString& station) {
    return station.isEmpty() ? QStringLiteral("(no station)") : station;
}

// The domain all the stations' host names share (".factory.lan"), which says nothing in a
// legend; empty when they share none.
QString sharedDomain(const YieldFigures& figures) {
    QString shared;
    bool first = true;
    for (const SummaryFigures& s : figures.stationSummary) {
        const qsizetype dot = s.name.indexOf(u'.');
        // The domain runs from the first dot, so "st1.factory.lan" gives ".factory.lan". A name
        // without a dot gives an empty domain, and one such name among others with a domain is
        // enough for nothing to be cut off.
        const QString domain = dot > 0 ? s.name.mid(dot) : QString();
        if (first) {
            shared = domain;
            first = false;
        } else if (domain != shared) {
            return {};
        }
    }
    return shared;
}

// Cuts by length alone, without comparing the ending, so `domain` must come from sharedDomain()
// over figures that include this station. An empty domain leaves the name whole.
QString shortName(const QString& station, const QString& domain) {
    return nameOf(domain.isEmpty() ? station : station.chopped(domain.size()));
}

// A range and ticks at round steps, from just under low to high.
void roundRange(QValueAxis* axis, double low, double high) {
    // The span is at least 1, so the step suits even a tiny range. For 93.4 to 100 the span is 6.6
    // and the step 1, which gives an axis from 93 to 100; for 62 to 100 the step is 5 and the axis
    // starts at 60.
    const double span = std::max(high - low, 1.0);
    const double step = span <= 8 ? 1 : span <= 16 ? 2 : span <= 40 ? 5 : span <= 80 ? 10 : 20;
    const double from = std::floor(low / step) * step;
    const double to = std::ceil(high / step) * step;
    axis->setRange(from, to);
    axis->setTickType(QValueAxis::TicksDynamic);
    // Ticks are counted from the anchor, so setting it to the rounded start puts the first tick on
    // the axis's lower end.
    axis->setTickAnchor(from);
    axis->setTickInterval(step);
}

// The days, or weeks from a Monday, that the charts over time count in.
struct TimeBuckets {
    bool weekly = false;
    QList<QDate> starts;

    qsizetype indexOf(const QDate& day) const {
        // Weekly, the day is first moved back to its Monday: Wednesday 2026-03-04 becomes
        // 2026-03-02. The distance from the first start then divides evenly by 7. A day outside
        // the buckets is not caught here; callers pass days of the rows the buckets were built
        // from.
        const QDate start = weekly ? day.addDays(1 - day.dayOfWeek()) : day;
        return starts.isEmpty() ? -1 : starts.first().daysTo(start) / (weekly ? 7 : 1);
    }
};

// Finds the first and last day by comparison, so the rows may come in any order. Days or weeks
// without loads between them get a bucket too, which keeps distances on the axis true to time.
// Without rows there are no buckets.
TimeBuckets bucketsOf(const YieldFigures& figures) {
    TimeBuckets b;
    if (figures.rows.isEmpty()) {
        return b;
    }
    QDate first = figures.rows.first().day;
    QDate last = first;
    for (const GroupFigures& g : figures.rows) {
        first = std::min(first, g.day);
        last = std::max(last, g.day);
    }
    // Both end days count, hence the + 1: a span of 90 days stays daily, one of 91 becomes weekly.
    b.weekly = first.daysTo(last) + 1 > kMostDays;
    if (b.weekly) {
        first = first.addDays(1 - first.dayOfWeek());
    }
    for (QDate d = first; d <= last; d = d.addDays(b.weekly ? 7 : 1)) {
        b.starts << d;
    }
    return b;
}

// An axis over bucket indices, labelled at every few buckets so that labels keep their room.
QCategoryAxis* timeAxis(const TimeBuckets& b) {
    auto* axis = new QCategoryAxis;
    axis->setLabelsPosition(QCategoryAxis::AxisLabelsPositionOnValue);
    const qsizetype n = b.starts.size();
    const bool years = !b.starts.isEmpty() && b.starts.first().year() != b.starts.last().year();
    // A date with its year is twice as wide.
    const qsizetype most = years ? kMostLabels * 2 / 3 : kMostLabels;
    // Rounds up so that at most `most` labels appear: 90 days within one year give a step of 9 and
    // 10 labels, and 90 days across a new year give a step of 15 and 6 labels.
    const qsizetype step = std::max<qsizetype>(1, (n + most - 1) / most);
    const QString format = years ? QStringLiteral("yyyy-MM-dd") : QStringLiteral("MM-dd");
    for (qsizetype i = 0; i < n; i += step) {
        axis->append(b.starts.at(i).toString(format), double(i));
    }
    axis->setStartValue(-0.5);
    // Half a bucket of room on either side, because bars are centred on whole indices. Without
    // buckets the range is still one wide, from -0.5 to 0.5.
    axis->setRange(-0.5, double(std::max<qsizetype>(n, 1)) - 0.5);
    axis->setTitleText(b.weekly ? QStringLiteral("week from") : QString());
    return axis;
}

// Leaves a tenth above the highest count before the limits are rounded: 40 gives 44, which
// applyNiceNumbers() then adjusts. Counts of zero are treated as 1, so the axis never has an empty
// range.
QValueAxis* countAxis(double most) {
    auto* axis = new QValueAxis;
    axis->setRange(0, std::max(most, 1.0) * 1.1);
    axis->setLabelFormat(QStringLiteral("%d"));
    axis->applyNiceNumbers();
    return axis;
}

// One bar of a failure-rate chart. The percentage is worked out from the counts when needed, and
// is 0 rather than a division by zero when there are no loads.
struct Rate {
    QString label;
    qint64 loads = 0;
    qint64 failed = 0;
    double percent() const { return loads > 0 ? 100.0 * double(failed) / double(loads) : 0.0; }
};

// Horizontal bars, worst first at the top, with their values; the first kTopBars only.
QByteArray rateBars(const QString& title, QList<Rate> rates) {
    // Equal rates are ordered by the number of loads, so 50 failures in 100 come before 1 in 2,
    // and then by label, so that equal figures give the same chart again.
    std::sort(rates.begin(), rates.end(), [](const Rate& a, const Rate& b) {
        if (a.percent() != b.percent()) {
            return a.percent() > b.percent();
        }
        if (a.loads != b.loads) {
            return a.loads > b.loads;
        }
        return a.label < b.label;
    });
    // Counted before the list is cut, as the title names how many were left out.
    const qsizetype more = std::max<qsizetype>(0, rates.size() - kTopBars);
    rates.resize(std::min<qsizetype>(rates.size(), kTopBars));
    auto* set = new QBarSet(title);
    set->setColor(palette().at(3));
    set->setBorderColor(palette().at(3));
    set->setLabelColor(Qt::black);
    set->setLabelFont(chartFont(12));
    auto* categories = new QBarCategoryAxis;
    double most = 0;
    // Horizontal bars are stacked upwards from the first category, so the list is walked backwards
    // to put the worst at the top. Values and categories must be appended in the same order, as
    // they are matched by position.
    for (auto it = rates.crbegin(); it != rates.crend(); ++it) {
        *set << std::round(it->percent() * 10.0) / 10.0;
        categories->append(
            QStringLiteral("%1 (%2/%3)").arg(safeText(it->label)).arg(it->failed).arg(it->loads));
        most = std::max(most, it->percent());
    }
    auto* series = new QHorizontalBarSeries;
    series->append(set);
    series->setLabelsVisible(true);
    series->setLabelsPosition(QAbstractBarSeries::LabelsOutsideEnd);
    series->setLabelsFormat(QStringLiteral("@value%"));
    series->setBarWidth(0.7);
    auto* chart = new QChart;
    chart->setTitle(
        more > 0
            ? QStringLiteral("%1, worst %2 (%3 more not shown)").arg(title).arg(kTopBars).arg(more)
            : title);
    chart->addSeries(series);
    chart->legend()->hide();
    auto* values = new QValueAxis;
    // Room beyond the longest bar for its label.
    roundRange(values, 0, std::min(100.0, std::max(most * 1.2, 1.0)));
    values->setLabelFormat(QStringLiteral("%.0f%"));
    chart->addAxis(categories, Qt::AlignLeft);
    chart->addAxis(values, Qt::AlignBottom);
    series->attachAxis(categories);
    series->attachAxis(values);
    // The height grows with the bars, from 138 for one or none to 670 for twenty, so that a bar
    // keeps its thickness.
    return toSvg(chart, 110 + 28 * int(std::max<qsizetype>(rates.size(), 1)));
}

} // namespace

QByteArray yieldTrendChart(const YieldFigures& figures, std::optional<double> target) {
    const TimeBuckets buckets = bucketsOf(figures);
    // The stations with most loads by name; the rest together.
    std::map<QString, qint64> loadsOf;
    for (const GroupFigures& g : figures.rows) {
        loadsOf[g.station] += g.loads;
    }
    QList<std::pair<QString, qint64>> ranked(loadsOf.begin(), loadsOf.end());
    // The map hands the stations over in name order and the sort is stable, so stations with equal
    // loads stay in that order.
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    QList<QString> shown;
    for (const auto& [station, loads] : ranked) {
        if (shown.size() < kTopStations || ranked.size() == kTopStations + 1) {
            shown << station;
        }
    }
    const bool others = shown.size() < ranked.size();
    const QString domain = sharedDomain(figures);
    // Per line and bucket: confirmed, loads. Line shown.size() is the others.
    QList<std::map<qsizetype, std::pair<qint64, qint64>>> lines(shown.size() + 1);
    for (const GroupFigures& g : figures.rows) {
        // Adds up counts rather than averaging percentages, so a group weighs by its loads: 9 of
        // 10 and 50 of 100 make 59 of 110, or 53.6 %, not 70 %. A bucket without rows for a line
        // gets no cell, and the line runs straight on to its next point.
        const qsizetype line = shown.contains(g.station) ? shown.indexOf(g.station) : shown.size();
        auto& cell = lines[line][buckets.indexOf(g.day)];
        cell.first += g.confirmed;
        cell.second += g.loads;
    }
    auto* chart = new QChart;
    chart->setTitle(buckets.weekly ? QStringLiteral("Yield per week (% of loads confirmed)")
                                   : QStringLiteral("Yield per day (% of loads confirmed)"));
    double lowest = 100;
    QList<QLineSeries*> series;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (i == shown.size() && !others) {
            break;
        }
        auto* line = new QLineSeries;
        line->setName(i < shown.size()
                          ? safeText(shortName(shown.at(i), domain))
                          : QStringLiteral("others (%1)").arg(ranked.size() - shown.size()));
        QPen pen(i < shown.size() ? palette().at(i % palette().size()) : kOthers);
        pen.setWidthF(2.5);
        line->setPen(pen);
        line->setPointsVisible(buckets.starts.size() <= 45);
        for (const auto& [index, cell] : lines.at(i)) {
            const double yield = 100.0 * double(cell.first) / double(cell.second);
            line->append(double(index), yield);
            lowest = std::min(lowest, yield);
        }
        chart->addSeries(line);
        series << line;
    }
    if (target) {
        // Lowers the start of the y axis when the target lies below all the yields, so the dashed
        // line stays in view.
        lowest = std::min(lowest, *target);
        auto* line = new QLineSeries;
        line->setName(QStringLiteral("target %1%").arg(*target));
        QPen pen(QColor(QRgb(0x444444)));
        pen.setWidthF(1.5);
        pen.setStyle(Qt::DashLine);
        line->setPen(pen);
        // Both ends match the range set in timeAxis(), so the line crosses the full width even
        // when there is a single bucket.
        line->append(-0.5, *target);
        line->append(double(std::max<qsizetype>(buckets.starts.size(), 1)) - 0.5, *target);
        chart->addSeries(line);
        series << line;
    }
    auto* x = timeAxis(buckets);
    auto* y = new QValueAxis;
    // From just under the lowest value shown: the differences that matter are a few points.
    roundRange(y, std::max(0.0, lowest - 1.0), 100);
    y->setLabelFormat(QStringLiteral("%d%"));
    chart->addAxis(x, Qt::AlignBottom);
    chart->addAxis(y, Qt::AlignLeft);
    // Qt Charts attaches an axis only to a series that is in the same chart, so this comes after
    // the addSeries() and addAxis() calls.
    for (QLineSeries* line : series) {
        line->attachAxis(x);
        line->attachAxis(y);
    }
    chart->legend()->setAlignment(Qt::AlignRight);
    return toSvg(chart, kHeight + 40);
}

QByteArray loadsPerHourChart(const YieldFigures& figures) {
    auto* set = new QBarSet(QStringLiteral("loads"));
    set->setColor(palette().at(0));
    set->setBorderColor(palette().at(0));
    auto* categories = new QBarCategoryAxis;
    qint64 most = 0;
    // Runs over all 24 hours, so an hour without loads keeps its empty place and the bars line up
    // with the labels 00 to 23.
    for (int hour = 0; hour < 24; ++hour) {
        categories->append(QStringLiteral("%1").arg(hour, 2, 10, QLatin1Char('0')));
        *set << double(figures.loadsByHour[size_t(hour)]);
        most = std::max(most, figures.loadsByHour[size_t(hour)]);
    }
    auto* series = new QBarSeries;
    series->append(set);
    auto* chart = new QChart;
    chart->setTitle(QStringLiteral("Loads per hour of the day"));
    chart->addSeries(series);
    chart->legend()->hide();
    auto* values = countAxis(double(most));
    chart->addAxis(categories, Qt::AlignBottom);
    chart->addAxis(values, Qt::AlignLeft);
    series->attachAxis(categories);
    series->attachAxis(values);
    return toSvg(chart, 320);
}

QByteArray failuresOverTimeChart(const YieldFigures& figures) {
    const TimeBuckets buckets = bucketsOf(figures);
    const QStringList outcomes = outcomeColumns(figures);
    auto* series = new QStackedBarSeries;
    QList<double> heights(buckets.starts.size(), 0.0);
    for (qsizetype o = 0; o < outcomes.size(); ++o) {
        // An outcome that never occurred is left out of the legend, but `o` still counts it, so
        // the other outcomes keep the colours of their own positions.
        if (figures.totals.failed.value(outcomes.at(o)) == 0) {
            continue;
        }
        // Starts with a zero for every bucket, because a bar set has no x values: its nth number
        // is drawn at index n, and a bucket left out would shift the later ones.
        QList<double> counts(buckets.starts.size(), 0.0);
        for (const GroupFigures& g : figures.rows) {
            counts[buckets.indexOf(g.day)] += double(g.failed.value(outcomes.at(o)));
        }
        auto* set = new QBarSet(safeText(outcomes.at(o)));
        set->setColor(outcomeColour(o));
        set->setBorderColor(outcomeColour(o));
        for (qsizetype i = 0; i < counts.size(); ++i) {
            *set << counts.at(i);
            // Adds up the whole stack per bucket, since the y axis must fit the total and not the
            // largest single outcome.
            heights[i] += counts.at(i);
        }
        series->append(set);
    }
    series->setBarWidth(0.8);
    auto* chart = new QChart;
    chart->setTitle(buckets.weekly ? QStringLiteral("Failed loads per week, by outcome")
                                   : QStringLiteral("Failed loads per day, by outcome"));
    chart->addSeries(series);
    auto* x = timeAxis(buckets);
    auto* y = countAxis(heights.isEmpty() ? 0 : *std::max_element(heights.begin(), heights.end()));
    chart->addAxis(x, Qt::AlignBottom);
    chart->addAxis(y, Qt::AlignLeft);
    series->attachAxis(x);
    series->attachAxis(y);
    return toSvg(chart);
}

QByteArray slotFailureRateChart(const YieldFigures& figures) {
    QList<Rate> rates;
    const QString domain = sharedDomain(figures);
    for (const SlotFailures& s : figures.slotFailures) {
        const QString station = shortName(s.station, domain);
        rates << Rate{s.slot.isEmpty() ? station : QStringLiteral("%1 / %2").arg(station, s.slot),
                      s.loads, s.failed};
    }
    return rateBars(QStringLiteral("Failure rate per slot"), rates);
}

QByteArray firmwareFailureRateChart(const YieldFigures& figures) {
    QList<Rate> rates;
    for (const SummaryFigures& s : figures.firmwareSummary) {
        // Here a load that was not confirmed counts as failed, whatever its outcome. Firmware
        // without loads has no rate and gets no bar.
        if (s.loads > 0) {
            rates << Rate{s.name, s.loads, s.loads - s.confirmed};
        }
    }
    return rateBars(QStringLiteral("Failure rate per firmware"), rates);
}

QByteArray loadTimeChart(const YieldFigures& figures) {
    const LoadTimeHistogram& h = figures.loadTimes;
    auto* set = new QBarSet(QStringLiteral("confirmed loads"));
    set->setColor(palette().at(5));
    set->setBorderColor(palette().at(0));
    qint64 most = 0;
    for (const qint64 n : h.counts) {
        *set << double(n);
        most = std::max(most, n);
    }
    auto* bars = new QBarSeries;
    bars->append(set);
    bars->setBarWidth(1.0);
    auto* chart = new QChart;
    chart->setTitle(QStringLiteral("Load time of confirmed loads"));
    chart->addSeries(bars);
    // Bin i spans i - 0.5 to i + 0.5 on the axis; its left edge is h.from + i * h.width.
    auto* x = new QCategoryAxis;
    x->setLabelsPosition(QCategoryAxis::AxisLabelsPositionOnValue);
    const qsizetype n = h.counts.size();
    // n bins have n + 1 edges, and the step is that number divided by ten, rounded up: 9 bins have
    // all 10 edges labelled, 20 bins every third, which makes 7 labels.
    const qsizetype step = std::max<qsizetype>(1, (n + kMostLabels) / kMostLabels);
    for (qsizetype i = 0; i <= n; i += step) {
        x->append(QString::number(h.from + double(i) * h.width), double(i) - 0.5);
    }
    x->setStartValue(-0.5);
    x->setRange(-0.5, double(std::max<qsizetype>(n, 1)) - 0.5);
    x->setTitleText(QStringLiteral("seconds"));
    auto* y = countAxis(double(most));
    chart->addAxis(x, Qt::AlignBottom);
    chart->addAxis(y, Qt::AlignLeft);
    bars->attachAxis(x);
    bars->attachAxis(y);
    // Draws an upright line at a time in seconds, after the y axis has its final limits, as the
    // line reaches up to y->max(). Nothing is drawn without a value or without bins.
    const auto mark = [&](const std::optional<double>& seconds, const QString& name,
                          const QColor& colour, Qt::PenStyle style) {
        if (!seconds || n == 0) {
            return;
        }
        auto* line = new QLineSeries;
        line->setName(QStringLiteral("%1 %2 s").arg(name, QString::number(*seconds, 'f', 1)));
        QPen pen(colour);
        pen.setWidthF(2.5);
        pen.setStyle(style);
        line->setPen(pen);
        // Turns seconds into the axis's bin units. With bins of 2 s from 30 s, 37 s gives 7 / 2 -
        // 0.5 = 3, the middle of bin 3, which spans 36 to 38 s.
        const double at = (*seconds - h.from) / h.width - 0.5;
        line->append(at, 0);
        line->append(at, y->max());
        chart->addSeries(line);
        line->attachAxis(x);
        line->attachAxis(y);
    };
    mark(figures.totals.medianSeconds, QStringLiteral("median"), palette().at(3), Qt::SolidLine);
    mark(figures.totals.p95Seconds, QStringLiteral("95th percentile"), Qt::black, Qt::DashLine);
    return toSvg(chart);
}

} // namespace tqx::report
