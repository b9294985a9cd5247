/*
 * Finds a unit by visit first, then by serial; both hashes hold indices into units_, so nothing
 * may be removed from that list.
 */
#include "run/unit_tally.h"

namespace tqx::station {

int UnitTally::verdict(quint64 visit, const QString& serial, bool confirmed) {
    qsizetype at = byVisit_.value(visit, -1);
    if (at < 0 && !serial.isEmpty()) {
        at = bySerial_.value(serial, -1); // the same unit, moved to another slot
    }
    if (at < 0) {
        at = units_.size();
        units_.append(Unit{confirmed, confirmed, 0});
        ++counts_.units;
        counts_.firstPass += confirmed ? 1 : 0;
        counts_.confirmed += confirmed ? 1 : 0;
    } else {
        Unit& u = units_[at];
        // Moves by the change only: failed then confirmed adds 1, confirmed then failed takes 1
        // away, a repeat adds 0.
        counts_.confirmed += (confirmed ? 1 : 0) - (u.lastConfirmed ? 1 : 0);
        u.lastConfirmed = confirmed;
    }
    byVisit_.insert(visit, at);
    if (!serial.isEmpty() && !bySerial_.contains(serial)) {
        bySerial_.insert(serial, at);
    }
    ++counts_.verdicts;
    return ++units_[at].verdicts;
}

} // namespace tqx::station
