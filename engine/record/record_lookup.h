// One record of the load log found by its id. A station whose loader died without telling its
// result looks here before writing a record of its own: the loader may have written its record
// just before it died, and then the log, not the station's guess, says how the load ended.
// Reading starts where the log was when the load began (its file and size then), and goes on
// through the files rotated since and the log itself, so a look costs what that load's time
// added to the log, never the whole log, and a rotation meanwhile hides nothing.
#pragma once

#include "load/load_run.h"

#include <QJsonObject>
#include <QString>
#include <optional>

namespace tqx {

// Where the log was at one moment: the file its name named, its size and when it was written.
struct LogMark {
    qint64 device = 0;
    qint64 inode = 0; // 0: there was no log
    qint64 size = 0;
    qint64 modifiedNs = 0;
};

LogMark markLog(const QString& path);

// The record with this id written since the mark; nothing when it is not there or the log
// cannot be read.
std::optional<QJsonObject> findLogRecord(const QString& path, const QString& id,
                                         const LogMark& since);

// The outcome a record's "outcome" word names ("confirmed", "device-error", ...); nothing for
// a word the log does not use.
std::optional<LoadOutcome> outcomeFromLogName(const QString& name);

} // namespace tqx
