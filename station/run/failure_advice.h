// What an operator does about a failed load, by how it failed: the next step in a few words
// for the tile, the step first ("Set it aside: unit refused"), and the unit's own words of refusal
// taken from what it printed ("error 42"), so that neither needs the trace to be read.
#pragma once

#include "load/load_run.h"

#include <QByteArray>
#include <QString>

namespace tqx::station {

// The next step after a load that ended with `outcome`; empty for a confirmed load. `unitSaid`
// is the unit's error words, or empty.
QString nextStepAfter(LoadOutcome outcome, const QString& unitSaid);

// The same step for a small tile: the step in a word or two, read from across the bench
// ("Set aside", "Re-seat", "Call engineer", "Load again"), and the reason with what else to do,
// for the line under it ("unit refused: error 42"). Empty for a confirmed load.
struct FailureStep {
    QString step;
    QString reason;
};
FailureStep failureStepAfter(LoadOutcome outcome, const QString& unitSaid);

// The last line of `output` (what the unit printed) that reports an error, such as
// "error 42", made safe to show; empty when there is none.
QString unitErrorWords(const QByteArray& output);

} // namespace tqx::station
