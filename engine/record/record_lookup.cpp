/*
 * Finds one record by id, reading no more of the log than the mark allows. markLog is taken first;
 * findLogRecord later compares that mark with a fresh one and either reads the same file onward or
 * walks the rotated files before the current log. outcomeFromLogName separately turns an outcome
 * word back into its enum value.
 */
#include "record/record_lookup.h"

#include "load/outcome_codes.h"
#include "record/rotated_logs.h"

#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <algorithm>
#include <sys/stat.h>

namespace tqx {

namespace {

// A file that cannot be opened gives the same empty answer as one without the id, so the caller
// goes on to the next file.
std::optional<QJsonObject> findIn(const QString& path, const QString& id, qint64 offset) {
    QFile log(path);
    if (!log.open(QIODevice::ReadOnly) || !log.seek(offset)) {
        return std::nullopt;
    }
    // A cheap byte test spares parsing most lines; it needs the id written with no space after the
    // colon.
    const QByteArray key = "\"id\":\"" + id.toUtf8() + '"';
    while (!log.atEnd()) {
        const QByteArray line = log.readLine();
        if (!line.contains(key)) {
            continue;
        }
        // The text matched; the parsed id decides (a message may quote another record's id).
        const QJsonObject record = QJsonDocument::fromJson(line).object();
        if (record.value(QLatin1String("id")).toString() == id) {
            return record;
        }
    }
    return std::nullopt;
}

} // namespace

LogMark markLog(const QString& path) {
    LogMark mark;
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) {
        // Inode stays 0, which rules out the same-log path later; the current time then bounds the
        // search of rotated files.
        mark.modifiedNs = QDateTime::currentMSecsSinceEpoch() * 1000000;
        return mark;
    }
    mark.device = qint64(st.st_dev);
    mark.inode = qint64(st.st_ino);
    mark.size = qint64(st.st_size);
    mark.modifiedNs = qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return mark;
}

std::optional<QJsonObject> findLogRecord(const QString& path, const QString& id,
                                         const LogMark& since) {
    if (id.isEmpty()) {
        return std::nullopt;
    }
    const LogMark now = markLog(path);
    // A shrunken file fails this test: marked at 4000 bytes and now 1000, it is read from 0
    // instead.
    const bool sameLog = since.inode != 0 && now.inode == since.inode &&
                         now.device == since.device && now.size >= since.size;
    if (sameLog) {
        return findIn(path, id, since.size);
    }
    // Rotated since: the file that was the log, from where it was, then every later one.
    for (const RotatedLog& r : rotatedLogs(path)) {
        if (since.inode != 0 && r.inode == since.inode && r.device == since.device) {
            if (auto found = findIn(r.path, id, std::min(since.size, r.size))) {
                return found;
            }
        }
    }
    for (const RotatedLog& r :
         rotatedLogsSince(path, since.modifiedNs, since.device, since.inode)) {
        if (auto found = findIn(r.path, id, 0)) {
            return found;
        }
    }
    return findIn(path, id, 0);
}

std::optional<LoadOutcome> outcomeFromLogName(const QString& name) {
    for (const LoadOutcome outcome :
         {LoadOutcome::Confirmed, LoadOutcome::DeviceError, LoadOutcome::TimedOut,
          LoadOutcome::FileProblem, LoadOutcome::PortError, LoadOutcome::Interrupted}) {
        // An outcome left out of this list would come back as nothing, even if the log uses its
        // word.
        if (name == QLatin1String(logNameForOutcome(outcome))) {
            return outcome;
        }
    }
    return std::nullopt;
}

} // namespace tqx
