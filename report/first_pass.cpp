/*
 * Keeps one entry per unit serial, that of its earliest load, and counts the units whose entry
 * lies in a span. Loads may come in any order, since add() replaces the entry when an earlier load
 * turns up. finish() applies the span and the station only afterwards, and the text and JSON forms
 * both take their figure from percent().
 */
#include "first_pass.h"

#include <cmath>

namespace tqx::report {

std::optional<double> FirstPassYield::percent() const {
    if (units == 0) {
        return std::nullopt;
    }
    // Scaled to tenths of a percent before rounding: 2 of 3 gives 666.67, then 667, then 66.7.
    return std::round(1000.0 * double(confirmedFirst) / double(units)) / 10.0;
}

void FirstPassTally::add(const QString& unitSerial, qint64 startMs, bool confirmed,
                         const QString& station) {
    if (unitSerial.isEmpty()) {
        return;
    }
    const auto it = units_.find(unitSerial);
    if (it == units_.end()) {
        units_.insert(unitSerial, First{startMs, confirmed, station});
    } else if (startMs < it->startMs || (startMs == it->startMs && !confirmed && it->confirmed)) {
        *it = First{startMs, confirmed, station};
    }
}

FirstPassYield FirstPassTally::finish(std::optional<qint64> fromMs, std::optional<qint64> untilMs,
                                      const QString& station) const {
    FirstPassYield yield;
    for (const First& first : units_) {
        // A unit first loaded before fromMs is left out even if it was loaded again inside the
        // span; a first load at exactly untilMs is out as well.
        if ((fromMs && first.startMs < *fromMs) || (untilMs && first.startMs >= *untilMs) ||
            (!station.isEmpty() && first.station != station)) {
            continue;
        }
        ++yield.units;
        yield.confirmedFirst += first.confirmed ? 1 : 0;
    }
    return yield;
}

QString firstPassText(const FirstPassYield& yield) {
    const std::optional<double> percent = yield.percent();
    if (!percent) {
        return QStringLiteral("First-pass yield: none (no unit known by its serial had its first "
                              "load in this span)");
    }
    return QStringLiteral("First-pass yield: %1% (%2 of %3 units confirmed at their first load)")
        .arg(*percent, 0, 'f', 1)
        .arg(yield.confirmedFirst)
        .arg(yield.units);
}

QJsonObject firstPassJson(const FirstPassYield& yield) {
    const std::optional<double> percent = yield.percent();
    return QJsonObject{{"units", yield.units},
                       {"confirmed_first", yield.confirmedFirst},
                       {"percent", percent ? QJsonValue(*percent) : QJsonValue()}};
}

} // namespace tqx::report
