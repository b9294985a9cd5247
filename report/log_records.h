// The records of a load log, read as the shipper reads them (line for line, each id once), for
// the figures and for one unit's history alike.
#pragma once

#include "record/load_row.h"

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <functional>

namespace tqx::report {

// Hands `take` each record that started from `from` (when valid) to before `until` (when
// valid), of `station` when not empty, the first time its id is seen; and `every`, when given,
// each record the first time its id is seen, wherever and whenever it was. Lines that are not
// records, and a last line without its end, are named in `skipped`. The problem in words when
// the log cannot be read, else empty.
QString forEachLogRecord(const QString& path, const QDateTime& from, const QDateTime& until,
                         const QString& station, QStringList& skipped,
                         const std::function<void(const LoadRow&)>& take,
                         const std::function<void(const LoadRow&)>& every = {});

} // namespace tqx::report
