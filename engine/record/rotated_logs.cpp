#include "record/rotated_logs.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <algorithm>
#include <sys/stat.h>

namespace tqx {

namespace {

QList<RotatedLog> filesNamed(const QString& logPath, const QString& suffixPattern) {
    const QFileInfo log(logPath);
    const QRegularExpression rotatedName(
        QStringLiteral("^%1[.-][0-9]+%2$")
            .arg(QRegularExpression::escape(log.fileName()), suffixPattern));
    QList<RotatedLog> found;
    const QStringList names = QDir(log.absolutePath()).entryList(QDir::Files | QDir::Hidden);
    for (const QString& name : names) {
        if (!rotatedName.match(name).hasMatch()) {
            continue;
        }
        const QString path = log.absoluteDir().filePath(name);
        struct stat st {};
        if (::stat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode)) {
            continue;
        }
        found.append({path, qint64(st.st_dev), qint64(st.st_ino), qint64(st.st_size),
                      qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec});
    }
    // Older first; among files of one moment, the higher number was rotated earlier.
    std::sort(found.begin(), found.end(), [](const RotatedLog& a, const RotatedLog& b) {
        if (a.modifiedNs != b.modifiedNs) {
            return a.modifiedNs < b.modifiedNs;
        }
        return a.path.size() != b.path.size() ? a.path.size() > b.path.size() : a.path > b.path;
    });
    return found;
}

} // namespace

QString firstRotatedPath(const QString& logPath) {
    return logPath + QStringLiteral(".1");
}

QList<RotatedLog> rotatedLogs(const QString& logPath) {
    return filesNamed(logPath, QString());
}

QList<RotatedLog> rotatedLogsSince(const QString& logPath, qint64 modifiedNs, qint64 device,
                                   qint64 inode) {
    const QList<RotatedLog> all = rotatedLogs(logPath);
    // A file in the list is placed by the list's order, which also settles equal times.
    for (qsizetype i = 0; i < all.size(); ++i) {
        if (all.at(i).inode == inode && all.at(i).device == device) {
            return all.mid(i + 1);
        }
    }
    // Gone (compressed or removed): a file of the same moment may be the next one, and
    // sending an earlier one again is harmless where missing the next is not.
    QList<RotatedLog> after;
    for (const RotatedLog& r : all) {
        if (r.modifiedNs >= modifiedNs) {
            after.append(r);
        }
    }
    return after;
}

QList<RotatedLog> compressedRotatedLogs(const QString& logPath) {
    return filesNamed(logPath, QStringLiteral("\\.(gz|bz2|xz|zst|lz4|lzma|Z)"));
}

} // namespace tqx
