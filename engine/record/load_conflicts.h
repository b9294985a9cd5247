// Records whose id the central table already holds for a different record. The table keeps
// the first; the newcomer is not dropped but kept in load_conflicts (id, record, when found),
// where a person or a report can see both, and the shipper says so. The same record sent
// twice (after a kill, a replaced log) is no conflict and is kept once.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace tqx {

class PgConnection;

struct KeptConflicts {
    qint64 kept = 0;       // newcomers now in load_conflicts (0 when all were there already)
    QStringList ids;       // of every conflicting newcomer
    QString problem;       // why they could not be kept; empty when they were
    bool mayRetry = false; // the problem is the connection's: sending again may keep them
};

// records: a JSON array of the newcomers' `record` objects, as the insert reported them.
KeptConflicts keepConflicts(PgConnection& db, const QByteArray& records);

// What to tell the person about them, naming the log they came from.
QString conflictsMessage(const QString& logPath, const KeptConflicts& conflicts);

} // namespace tqx
