// The load log's rotated files: loads.jsonl.1 (this program's own rotation and logrotate's),
// loads.jsonl-20260301 (logrotate's dateext), found beside the log, so that the shipper can
// finish one it was sending, go on with every one rotated after it, find the copy of a log
// that was copied and cut, and send them all again to a database restored from a backup.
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
    qint64 modifiedNs = 0; // since the epoch
};

// The rotated files of the log at logPath, oldest first (by modification time). Compressed
// ones are not among them: nothing can be sent from those.
QList<RotatedLog> rotatedLogs(const QString& logPath);

// The rotated files written after a file was last written (modified at or after modifiedNs),
// oldest first, leaving out that file itself (device and inode).
QList<RotatedLog> rotatedLogsSince(const QString& logPath, qint64 modifiedNs, qint64 device,
                                   qint64 inode);

// The compressed rotated files (loads.jsonl.2.gz, loads.jsonl-20260301.xz, ...), oldest first.
QList<RotatedLog> compressedRotatedLogs(const QString& logPath);

// <log>.1, where the log rotates itself to.
QString firstRotatedPath(const QString& logPath);

} // namespace tqx
