/*
 * Stores newcomers whose ids are already taken and words the outcome for a person. Ids, count,
 * problem and retry hint travel in one KeptConflicts from keepConflicts() to conflictsMessage().
 */
#include "record/load_conflicts.h"

#include "record/pg_connection.h"
#include "record/record_schema.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace tqx {

KeptConflicts keepConflicts(PgConnection& db, const QByteArray& records) {
    KeptConflicts result;
    // Gathered before the insert, so the message can name the ids even when the database refuses.
    for (const QJsonValue record : QJsonDocument::fromJson(records).array()) {
        result.ids << record.toObject().value(QLatin1String("id")).toString();
    }
    // One statement, so an id that is no uuid fails the whole batch. Conflicting rows are skipped
    // without an error: with 3 sent and 1 skipped, kept is 2 while ids holds 3.
    const PgResult r =
        db.exec("INSERT INTO load_conflicts (id, record) "
                "SELECT (r ->> 'id')::uuid, r FROM jsonb_array_elements($1::jsonb) r "
                "ON CONFLICT DO NOTHING",
                {records});
    if (!r.ok()) {
        result.problem = r.errorText();
        // Only a privilege error on a connection still open rules out a retry.
        result.mayRetry = !db.isOpen() || !isPrivilegeError(r.sqlState());
        if (isPrivilegeError(r.sqlState())) {
            result.problem += QStringLiteral("; the database's administrator can allow it with: %1")
                                  .arg(grantToLoaders(db.userName()));
        }
        return result;
    }
    result.kept = r.affectedRows();
    return result;
}

QString conflictsMessage(const QString& logPath, const KeptConflicts& c) {
    const QString what =
        QStringLiteral("%1: %2 %3 an id that the central record already holds for a different "
                       "record (%4)")
            .arg(logPath)
            .arg(c.ids.size())
            .arg(c.ids.size() == 1 ? QStringLiteral("record has") : QStringLiteral("records have"),
                 c.ids.join(QStringLiteral(", ")));
    // The problem alone picks the ending; kept may be 0 without one.
    if (!c.problem.isEmpty()) {
        return what + QStringLiteral("; they stay in the log, but could not be kept beside the "
                                     "first in the table load_conflicts (%1).")
                          .arg(c.problem);
    }
    return what + QStringLiteral("; the first stays in loads, and the newcomer is kept in the "
                                 "table load_conflicts, not dropped. Two loads were given one id.");
}

} // namespace tqx
