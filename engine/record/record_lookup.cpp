#include "record/record_lookup.h"

#include "load/outcome_codes.h"

#include <QFile>
#include <QJsonDocument>

namespace tqx {

std::optional<QJsonObject> findLogRecord(const QString& path, const QString& id, qint64 offset) {
    QFile log(path);
    if (id.isEmpty() || !log.open(QIODevice::ReadOnly) || !log.seek(offset)) {
        return std::nullopt;
    }
    const QByteArray key = "\"id\":\"" + id.toUtf8() + '"';
    while (!log.atEnd()) {
        const QByteArray line = log.readLine();
        if (!line.contains(key)) {
            continue;
        }
        // The text matched; the parsed id decides (a message may quote another record's id).
        const QJsonObject record = QJsonDocument::fromJson(line).object();
        if (record.value(QLatin1String("id")).toString() == id) {
            return record;
        }
    }
    return std::nullopt;
}

std::optional<LoadOutcome> outcomeFromLogName(const QString& name) {
    for (const LoadOutcome outcome :
         {LoadOutcome::Confirmed, LoadOutcome::DeviceError, LoadOutcome::TimedOut,
          LoadOutcome::FileProblem, LoadOutcome::PortError, LoadOutcome::Interrupted}) {
        if (name == QLatin1String(logNameForOutcome(outcome))) {
            return outcome;
        }
    }
    return std::nullopt;
}

} // namespace tqx
