#include "run/trace_file_name.h"

#include <QCryptographicHash>
#include <QFile>

namespace tqx::station {

namespace {
// Bytes of a slot name a trace file's name keeps: with the time stamp and a hash it stays far
// below the 255 bytes most file systems allow a name.
constexpr qsizetype kTraceNameBytes = 120;

} // namespace

QString traceNamePart(const QString& name) {
    QString safe;
    for (const QChar c : name) {
        safe += (c == u'/' || c == u'\\' || c.unicode() < 0x20) ? QChar(u'_') : c;
    }
    if (safe.isEmpty()) {
        return QStringLiteral("slot");
    }
    if (QFile::encodeName(safe).size() <= kTraceNameBytes) {
        return safe;
    }
    const QString hash = QString::fromLatin1(
        QCryptographicHash::hash(name.toUtf8(), QCryptographicHash::Sha256).toHex().left(8));
    QString cut;
    for (qsizetype i = 0; i < safe.size();) {
        // Whole characters only: a surrogate pair is cut as one.
        const qsizetype step = safe.at(i).isHighSurrogate() && i + 1 < safe.size() ? 2 : 1;
        const QString next = cut + safe.mid(i, step);
        if (QFile::encodeName(next).size() > kTraceNameBytes - hash.size() - 1) {
            break;
        }
        cut = next;
        i += step;
    }
    return cut + u'~' + hash;
}

} // namespace tqx::station
