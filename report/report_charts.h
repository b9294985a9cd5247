// The yield report's charts, drawn by Qt Charts and written as SVG by Qt SVG, for the page.
// Needs a QApplication (an offscreen one will do). Colours are told apart by the colour-blind;
// text is the page's sans-serif, 12 px or more.
#pragma once

#include "yield_figures.h"

#include <QByteArray>
#include <optional>

namespace tqx::report {

// Each chart as one <svg> element, ready to be put inline in a page.
// Over time: per day up to 90 days, per week beyond; the dates labelled at fewer points
// rather than cut short.
// Yield, a line per station (the 8 with most loads, the rest as "others"), the y axis from
// just under the lowest value shown, a dashed line at the target when there is one.
QByteArray yieldTrendChart(const YieldFigures& figures, std::optional<double> target);
// Failed loads as one bar per day or week, stacked by outcome.
QByteArray failuresOverTimeChart(const YieldFigures& figures);
// Failure rates as bars with their values, worst first, the 20 worst and how many more.
QByteArray slotFailureRateChart(const YieldFigures& figures);
QByteArray firmwareFailureRateChart(const YieldFigures& figures);
// Load times of confirmed loads as a histogram, the median and 95th percentile marked.
QByteArray loadTimeChart(const YieldFigures& figures);
QByteArray loadsPerHourChart(const YieldFigures& figures);

} // namespace tqx::report
