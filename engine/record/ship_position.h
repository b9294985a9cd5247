// How far the shipper has sent a load log: a small state file beside the log, rewritten (and
// made durable) after each batch the database has committed.
//
// It holds the byte offset just past the last whole line sent, the number of lines before it
// (so that a message can name a line), the identity of the file being sent (device, inode and
// a hash of its first line: after a rotation it may be a rotated file) and its modification time
// (the rotated files written after it are due next, even when it is gone), the identity of the
// database it was sent to and the ids of the last records sent. A log replaced, or a database
// replaced or restored from an older backup, starts from the log's beginning again; the
// records' ids keep that harmless.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace tqx {

struct ShipPosition {
    qint64 device = 0;
    qint64 inode = 0;
    QByteArray firstLineSha256; // hex; empty while nothing was sent
    qint64 offset = 0;
    qint64 lines = 0;
    qint64 modifiedNs = 0; // the file's modification time when last looked at
    QString database;      // the database's identity (database_identity.h)
    QString lastId;        // the last record sent there
    // What a restore or a failover that lost commits cannot hide from: the last few distinct
    // ids sent (a repeated or conflicting last line among them proves nothing alone) and ids
    // of the last batch the database took whole, so inserted just then. Oldest first.
    QStringList recentIds;
    QStringList insertedIds;
};

// How many of each kind of id a position keeps.
inline constexpr qsizetype kCheckIds = 4;

// <log>.shipped
QString shipPositionPath(const QString& logPath);

// The position stored at path; a missing file is the log's beginning. The problem, or empty.
QString readShipPosition(const QString& path, ShipPosition& position);

// Replaces the file in one step and makes it durable (file and folder synced). The problem in
// words, or empty.
QString writeShipPosition(const QString& path, const ShipPosition& position);

// SHA-256 (hex) of the first line of the open file fd, up to 64 KiB; empty when it has none.
QByteArray firstLineHash(int fd);

} // namespace tqx
