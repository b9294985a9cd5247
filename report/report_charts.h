// The yield report's charts, drawn by Qt Charts and written as SVG by Qt SVG, for the page.
// Needs a QApplication (an offscreen one will do).
#pragma once

#include "yield_figures.h"

#include <QByteArray>

namespace tqx::report {

// Each chart as one <svg> element, ready to be put inline in a page.
QByteArray yieldPerDayChart(const YieldFigures& figures);
QByteArray loadsPerHourChart(const YieldFigures& figures);
QByteArray failuresByOutcomeChart(const YieldFigures& figures);
QByteArray failuresBySlotChart(const YieldFigures& figures);

} // namespace tqx::report
