// The station's units, as against its loads: a unit loaded three times is one unit. A unit is
// known by its serial where it has one, and otherwise by its time in one slot (from its device
// appearing to its going away); a serial learnt on a later load joins the two. Its first
// verdict makes the first-pass yield and its last the final yield.
#pragma once

#include <QHash>
#include <QList>
#include <QString>

namespace tqx::station {

class UnitTally {
public:
    struct Counts {
        int units = 0;
        int confirmed = 0; // units whose last verdict was confirmed
        int firstPass = 0; // units confirmed at their first verdict
        int verdicts = 0;  // loads that ended confirmed or failed
    };

    // A load ended with a verdict on the unit of plug-in `visit` (one per unit in a slot, never
    // reused), whose serial is `serial` or unknown (empty). Returns how many verdicts that
    // unit has had, this one included.
    int verdict(quint64 visit, const QString& serial, bool confirmed);
    Counts counts() const { return counts_; }

private:
    struct Unit {
        bool firstConfirmed = false;
        bool lastConfirmed = false;
        int verdicts = 0;
    };
    QList<Unit> units_;
    QHash<quint64, qsizetype> byVisit_;
    QHash<QString, qsizetype> bySerial_;
    Counts counts_;
};

} // namespace tqx::station
