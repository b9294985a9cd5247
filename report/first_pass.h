// First-pass yield: of the units known by a serial whose first load on record falls in the
// report's span (and station), the share the device confirmed at that load. A unit loaded
// again later, in this span or another, is a retry, not a first pass. Loads without a serial
// are left out (ties in time: a failure counts first, so that the figure never depends on the
// order loads are read in).
#pragma once

#include <QHash>
#include <QJsonObject>
#include <QString>
#include <optional>

namespace tqx::report {

struct FirstPassYield {
    qint64 units = 0;          // units loaded at least once
    qint64 confirmedFirst = 0; // of those, confirmed at their first load
    // One decimal; none without units.
    std::optional<double> percent() const;
};

// Over every load on record, whatever the span.
class FirstPassTally {
public:
    void add(const QString& unitSerial, qint64 startMs, bool confirmed, const QString& station);
    // Of the units first loaded in [fromMs, untilMs) (either open when not given), at station
    // when not empty.
    FirstPassYield finish(std::optional<qint64> fromMs, std::optional<qint64> untilMs,
                          const QString& station) const;

private:
    struct First {
        qint64 startMs = 0;
        bool confirmed = false;
        QString station;
    };
    QHash<QString, First> units_;
};

// "First-pass yield: 90.0% (9 of 10 units confirmed at their first load)", or a line saying
// that no unit known by its serial had its first load in the span.
QString firstPassText(const FirstPassYield& yield);
// {"units", "confirmed_first", "percent"} (percent null without units).
QJsonObject firstPassJson(const FirstPassYield& yield);

} // namespace tqx::report
