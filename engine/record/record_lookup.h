// One record of the load log found by its id. A station whose loader died without telling its
// result looks here before writing a record of its own: the loader may have written its record
// just before it died, and then the log, not the station's guess, says how the load ended.
// Reading starts at a byte offset (the log's size when the load began), so a look costs what
// that load's time added to the log, never the whole log.
#pragma once

#include "load/load_run.h"

#include <QJsonObject>
#include <QString>
#include <optional>

namespace tqx {

// The record with this id, from byte `offset` of the log on; nothing when it is not there or
// the log cannot be read.
std::optional<QJsonObject> findLogRecord(const QString& path, const QString& id, qint64 offset);

// The outcome a record's "outcome" word names ("confirmed", "device-error", ...); nothing for
// a word the log does not use.
std::optional<LoadOutcome> outcomeFromLogName(const QString& name);

} // namespace tqx
