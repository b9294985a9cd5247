#include "record/rotated_logs.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <algorithm>
#include <sys/stat.h>

namespace tqx {

QString firstRotatedPath(const QString& logPath) {
    return logPath + QStringLiteral(".1");
}

QList<RotatedLog> rotatedLogs(const QString& logPath) {
    const QFileInfo log(logPath);
    const QRegularExpression rotatedName(
        QStringLiteral("^%1[.-][0-9]+$").arg(QRegularExpression::escape(log.fileName())));
    struct Found {
        RotatedLog log;
        qint64 modifiedNs;
    };
    QList<Found> found;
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
        found.append({{path, qint64(st.st_dev), qint64(st.st_ino), qint64(st.st_size)},
                      qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec});
    }
    // Older first; among files of one moment, the higher number was rotated earlier.
    std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
        if (a.modifiedNs != b.modifiedNs) {
            return a.modifiedNs < b.modifiedNs;
        }
        return a.log.path.size() != b.log.path.size() ? a.log.path.size() > b.log.path.size()
                                                      : a.log.path > b.log.path;
    });
    QList<RotatedLog> out;
    for (const Found& f : found) {
        out.append(f.log);
    }
    return out;
}

} // namespace tqx
