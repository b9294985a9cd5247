// First-pass yield: of the units known by a serial in the report's loads, the share the
// device confirmed at the unit's first load among them. Loads without a serial are left out,
// and so is everything about a unit but its first load (ties in time: a failure counts first,
// so that the figure never depends on the order loads are read in).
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

class FirstPassTally {
public:
    void add(const QString& unitSerial, qint64 startMs, bool confirmed);
    FirstPassYield finish() const;

private:
    struct First {
        qint64 startMs = 0;
        bool confirmed = false;
    };
    QHash<QString, First> units_;
};

// "First-pass yield: 90.0% (9 of 10 units confirmed at their first load)", or a line saying
// that no load carried a serial.
QString firstPassText(const FirstPassYield& yield);
// {"units", "confirmed_first", "percent"} (percent null without units).
QJsonObject firstPassJson(const FirstPassYield& yield);

} // namespace tqx::report
