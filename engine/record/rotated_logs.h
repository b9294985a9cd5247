// The load log's rotated files: loads.jsonl.1 (this program's own rotation and logrotate's),
// loads.jsonl-20260301 (logrotate's dateext), found beside the log, so that the shipper can
// finish one it was sending, find the copy of a log that was copied and cut, and send them all
// again to a database restored from a backup.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

namespace tqx {

struct RotatedLog {
    QString path;
    qint64 device = 0;
    qint64 inode = 0;
    qint64 size = 0;
};

// The rotated files of the log at logPath, oldest first (by modification time). Compressed
// ones are not among them: nothing can be sent from those.
QList<RotatedLog> rotatedLogs(const QString& logPath);

// <log>.1, where the log rotates itself to.
QString firstRotatedPath(const QString& logPath);

} // namespace tqx
