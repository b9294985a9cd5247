#include "log_figures.h"

#include "record/file_descriptor.h"
#include "record/load_row.h"
#include "record/log_lines.h"
#include "yield_tally.h"

#include <QFile>
#include <QSet>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

namespace tqx::report {

LogFigures figuresFromLog(const QString& path, const ReportQuery& query) {
    LogFigures result;
    const FileDescriptor file{::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC)};
    struct stat st {};
    if (file.fd < 0 || ::fstat(file.fd, &st) != 0) {
        result.error = QStringLiteral("The load log %1 cannot be read (%2).")
                           .arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return result;
    }
    // From the previous span's start, when there is one: the summary compares the two.
    const QDateTime from = query.previousSince.isValid() ? query.previousSince : query.since;
    YieldTally tally(query.zone, spanStartMs(query));
    QSet<QUuid> seen;
    // The shipper's reading, line for line: what it sends is what is counted here.
    LogLineReader reader(file.fd, 0, 0);
    LogLine line;
    while (reader.next(qint64(st.st_size), line)) {
        const LoadLineReading reading = readLoadLine(line, path);
        result.skipped << reading.notes;
        if (!reading.record) {
            continue;
        }
        const ParsedLoadLine& parsed = *reading.record;
        const LoadRow& row = parsed.row;
        if ((from.isValid() && row.start < from) ||
            (query.until.isValid() && row.start >= query.until) ||
            (!query.station.isEmpty() && row.station != query.station) || seen.contains(row.id)) {
            continue;
        }
        seen.insert(row.id);
        TalliedLoad load;
        load.startMs = row.start.toMSecsSinceEpoch();
        load.station = row.station;
        load.slot = row.slot;
        load.firmware = firmwareLabel(row.firmwarePath, row.firmwareSha256);
        if (query.by == GroupBy::Slot) {
            load.key = row.slot;
        } else if (query.by == GroupBy::Firmware) {
            load.key = load.firmware;
        }
        load.outcome = row.outcome;
        load.unitSerial = row.unitSerial;
        if (row.secondsKnown) {
            load.seconds = row.seconds;
        }
        if (row.outcome != u"confirmed") {
            load.failure = row.message.left(kFailureMessageLength);
        }
        tally.add(load);
    }
    if (reader.error() != 0) {
        result.error = QStringLiteral("The load log %1 cannot be read (%2).")
                           .arg(path, QString::fromLocal8Bit(std::strerror(reader.error())));
        return result;
    }
    if (reader.offset() < qint64(st.st_size)) {
        // The shipper leaves these bytes too: a record is whole only with its line end.
        result.skipped << QStringLiteral("%1, line %2: skipped, no line end (a record cut short, "
                                         "or one still being written).")
                              .arg(path)
                              .arg(reader.lines() + 1);
    }
    result.figures = tally.finish();
    return result;
}

} // namespace tqx::report
