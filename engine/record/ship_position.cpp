/*
 * Loads and saves how far a log has been sent, as one compact JSON object in a file beside that
 * log, and fingerprints a log by its first line. Reading and writing share the same JSON keys, so
 * a key changed on one side only is lost on the next read. Problems come back as text, and an
 * empty string means success, which includes a missing or unparsable state file.
 */
#include "record/ship_position.h"

#include "files/atomic_write.h"
#include "hashing/sha256.h"
#include "system_error_text.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace tqx {

namespace {

// A state file longer than this is cut by the read, no longer parses as JSON, and so counts as the
// log's beginning.
constexpr qint64 kMaxStateSize = 4096;
constexpr qint64 kFirstLineLimit = 64 * 1024;

} // namespace

QString shipPositionPath(const QString& logPath) {
    return logPath + QStringLiteral(".shipped");
}

QString readShipPosition(const QString& path, ShipPosition& position) {
    // Reset first, so that each early return leaves the caller at offset 0 and not at an older
    // position.
    position = ShipPosition{};
    QFile file(path);
    if (!file.exists()) {
        return {};
    }
    if (!file.open(QIODevice::ReadOnly)) {
        return QStringLiteral("the shipping position %1 cannot be read (%2)")
            .arg(path, file.errorString());
    }
    const QJsonObject o = QJsonDocument::fromJson(file.read(kMaxStateSize)).object();
    // Broken JSON gives an empty object, so both values fall to -1 and the position is refused; a
    // stored 0 is valid.
    const qint64 offset = o.value(QLatin1String("offset")).toInteger(-1);
    const qint64 lines = o.value(QLatin1String("lines")).toInteger(-1);
    if (offset < 0 || lines < 0) {
        // Starting over costs a re-send of what is there already; the ids make it harmless.
        return {};
    }
    position.device = o.value(QLatin1String("device")).toInteger();
    position.inode = o.value(QLatin1String("inode")).toInteger();
    position.firstLineSha256 = o.value(QLatin1String("first_line_sha256")).toString().toLatin1();
    position.offset = offset;
    position.lines = lines;
    // Nanoseconds since the epoch (about 1.7e18) exceed 2^53, so reading them as a double would
    // round them.
    position.modifiedNs = o.value(QLatin1String("modified_ns")).toInteger();
    position.database = o.value(QLatin1String("database")).toString();
    position.lastId = o.value(QLatin1String("last_id")).toString();
    // Entries that do not parse as UUIDs are dropped without failing the read, and at most
    // kCheckIds are kept.
    const auto idsOf = [&o](const char* key) {
        QStringList ids;
        for (const QJsonValue& v : o.value(QLatin1String(key)).toArray()) {
            if (!QUuid::fromString(v.toString()).isNull() && ids.size() < kCheckIds) {
                ids << v.toString();
            }
        }
        return ids;
    };
    position.recentIds = idsOf("recent_ids");
    position.insertedIds = idsOf("inserted_ids");
    return {};
}

QString writeShipPosition(const QString& path, const ShipPosition& position) {
    const QJsonObject o{{"offset", position.offset},
                        {"lines", position.lines},
                        {"device", position.device},
                        {"inode", position.inode},
                        {"modified_ns", position.modifiedNs},
                        {"first_line_sha256", QString::fromLatin1(position.firstLineSha256)},
                        {"database", position.database},
                        {"last_id", position.lastId},
                        {"recent_ids", QJsonArray::fromStringList(position.recentIds)},
                        {"inserted_ids", QJsonArray::fromStringList(position.insertedIds)}};
    const QByteArray text = QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n';
    const AtomicWrite written = replaceFileAtomically(path, text, nullptr, 0644);
    // An unsynced folder counts as failure even when the file was replaced, since a crash could
    // still bring the old position back.
    if (written.status != AtomicWrite::Done || !written.folderSynced) {
        return QStringLiteral("the shipping position %1 cannot be written (%2); records already "
                              "sent will be sent again, which is harmless")
            .arg(path, systemText(written.error));
    }
    return {};
}

// Uses pread, so the descriptor's own read offset stays where the caller had it. An empty file and
// a failed read both give an empty hash.
QByteArray firstLineHash(int fd) {
    QByteArray head(kFirstLineLimit, Qt::Uninitialized);
    ssize_t n = -1;
    do {
        n = ::pread(fd, head.data(), size_t(head.size()), 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
        return {};
    }
    head.truncate(n);
    // The newline is left out: "abc\ndef" hashes the 3 bytes "abc", so lines appended later don't
    // change the result. Without a newline, all the bytes read are hashed.
    const qsizetype end = head.indexOf('\n');
    if (end >= 0) {
        head.truncate(end);
    }
    return Sha256::hash(head).toHex();
}

} // namespace tqx
