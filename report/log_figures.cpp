/*
 * Reads a load log once and feeds two tallies from it: one callback turns rows into loads for the
 * yield tally, the other hands serials and outcomes to the first-pass tally. Both are finished
 * only after the whole log was read without an error.
 */
#include "log_figures.h"

#include "log_records.h"
#include "yield_tally.h"

namespace tqx::report {

LogFigures figuresFromLog(const QString& path, const ReportQuery& query) {
    LogFigures result;
    // From the previous span's start, when there is one: the summary compares the two.
    const QDateTime from = query.previousSince.isValid() ? query.previousSince : query.since;
    YieldTally tally(query.zone, spanStartMs(query));
    FirstPassTally firstPass;
    // No span is applied here: finish() needs a unit's earlier loads to tell a retry from a first
    // load.
    const auto unit = [&firstPass](const LoadRow& row) {
        firstPass.add(row.unitSerial, row.start.toMSecsSinceEpoch(), row.outcome == u"confirmed",
                      row.station);
    };
    result.error = forEachLogRecord(
        path, from, query.until, query.station, result.skipped,
        [&](const LoadRow& row) {
            TalliedLoad load;
            load.startMs = row.start.toMSecsSinceEpoch();
            load.station = row.station;
            load.slot = row.slot;
            load.firmware = firmwareLabel(row.firmwarePath, row.firmwareSha256);
            // For any grouping but slot, firmware or release the key keeps its default.
            if (query.by == GroupBy::Slot) {
                load.key = row.slot;
            } else if (query.by == GroupBy::Firmware) {
                load.key = load.firmware;
            }
            load.release = releaseLabel(row.release);
            if (query.by == GroupBy::Release) {
                load.key = load.release;
            }
            load.outcome = row.outcome;
            if (row.secondsKnown) {
                load.seconds = row.seconds;
            }
            if (row.outcome != u"confirmed") {
                load.failure = failureMessageKey(row.message);
            }
            tally.add(load);
        },
        unit);
    if (!result.error.isEmpty()) {
        return result;
    }
    // This assignment replaces all the figures, so the first-pass yield has to be set after it.
    result.figures = tally.finish();
    // Counted from query.since, not from the previous span's start as the tally's loads are.
    result.figures.firstPass =
        firstPass.finish(limitMs(query.since), limitMs(query.until), query.station);
    return result;
}

} // namespace tqx::report
