/*
 * Reads a load log once from front to back and passes its records to the caller's callbacks. A
 * line is parsed first, then dropped if its id is known, then offered to `every`, and only then
 * filtered for `take`. A failure while reading comes back as text after the loop, so callbacks may
 * already have run for earlier records.
 */
#include "log_records.h"

#include "record/file_descriptor.h"
#include "record/log_lines.h"

#include <QFile>
#include <QSet>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

namespace tqx::report {

QString forEachLogRecord(const QString& path, const QDateTime& from, const QDateTime& until,
                         const QString& station, QStringList& skipped,
                         const std::function<void(const LoadRow&)>& take,
                         const std::function<void(const LoadRow&)>& every) {
    const FileDescriptor file{::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC)};
    struct stat st {};
    if (file.fd < 0 || ::fstat(file.fd, &st) != 0) {
        return QStringLiteral("The load log %1 cannot be read (%2).")
            .arg(path, QString::fromLocal8Bit(std::strerror(errno)));
    }
    QSet<QUuid> seen;
    LogLineReader reader(file.fd, 0, 0);
    LogLine line;
    // The size was taken once at opening, so next() and the check after the loop work with the
    // same figure even when the log grows meanwhile.
    while (reader.next(qint64(st.st_size), line)) {
        const LoadLineReading reading = readLoadLine(line, path);
        skipped << reading.notes;
        if (!reading.record) {
            continue;
        }
        const LoadRow& row = reading.record->row;
        if (seen.contains(row.id)) {
            continue;
        }
        seen.insert(row.id);
        if (every) {
            every(row);
        }
        // The span is half open: a record starting exactly at `from` counts, one at `until` does
        // not, so adjoining spans share no record.
        if ((from.isValid() && row.start < from) || (until.isValid() && row.start >= until) ||
            (!station.isEmpty() && row.station != station)) {
            continue;
        }
        take(row);
    }
    if (reader.error() != 0) {
        return QStringLiteral("The load log %1 cannot be read (%2).")
            .arg(path, QString::fromLocal8Bit(std::strerror(reader.error())));
    }
    if (reader.offset() < qint64(st.st_size)) {
        // The shipper leaves these bytes too: a record is whole only with its line end.
        skipped << QStringLiteral("%1, line %2: skipped, no line end (a record cut short, or one "
                                  "still being written).")
                       .arg(path)
                       .arg(reader.lines() + 1);
    }
    return {};
}

} // namespace tqx::report
