#include "log_figures.h"

#include "record/load_row.h"
#include "yield_tally.h"

#include <QFile>
#include <QSet>

namespace tqx::report {

LogFigures figuresFromLog(const QString& path, const ReportQuery& query) {
    LogFigures result;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        result.error =
            QStringLiteral("The load log %1 cannot be read (%2).").arg(path, file.errorString());
        return result;
    }
    YieldTally tally(query.zone);
    QSet<QUuid> seen;
    qint64 lineNo = 0;
    while (!file.atEnd()) {
        const QByteArray line = file.readLine().trimmed();
        ++lineNo;
        if (line.isEmpty()) {
            continue;
        }
        const ParsedLoadLine parsed = parseLoadLine(line);
        if (!parsed.ok) {
            result.skipped << QStringLiteral("%1, line %2: skipped, %3.")
                                  .arg(path)
                                  .arg(lineNo)
                                  .arg(parsed.problem);
            continue;
        }
        const LoadRow& row = parsed.row;
        if ((query.since.isValid() && row.start < query.since) ||
            (query.until.isValid() && row.start >= query.until) ||
            (!query.station.isEmpty() && row.host != query.station) || seen.contains(row.id)) {
            continue;
        }
        seen.insert(row.id);
        TalliedLoad load;
        load.startMs = row.start.toMSecsSinceEpoch();
        load.host = row.host;
        load.slot = row.slot;
        if (query.by == GroupBy::Slot) {
            load.key = row.slot;
        } else if (query.by == GroupBy::Firmware) {
            load.key = firmwareLabel(row.firmwarePath, row.firmwareSha256);
        }
        load.outcome = row.outcome;
        if (row.secondsKnown) {
            load.seconds = row.seconds;
        }
        if (row.outcome != u"confirmed") {
            load.failure = row.message.left(kFailureMessageLength);
        }
        tally.add(load);
    }
    result.figures = tally.finish();
    return result;
}

} // namespace tqx::report
