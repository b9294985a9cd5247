// One unit's history by its serial number: every load of it, at whichever station, oldest
// first, from the central database (through the index on the serial) or from a load log read
// as the shipper reads it. The range and station of the query apply; --by does not.
#pragma once

#include "report_tables.h"
#include "yield_figures.h"

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QStringList>

namespace tqx::report {

struct UnitLoad {
    QDateTime start; // UTC
    QString station; // its Station= name, else its host
    QString slot;
    QString firmware; // as the report names a firmware: file name and the start of its hash
    QString outcome;
    QString message;
    QString serialSource; // scan, banner or given
};

struct UnitHistory {
    QList<UnitLoad> loads;
    QString error;       // the source could not be read
    QStringList skipped; // log lines that are not records, each named
};

UnitHistory unitHistoryFromDatabase(const QString& conninfo, const QString& serial,
                                    const ReportQuery& query);
// A record read twice (the same id) counts once, as in the database.
UnitHistory unitHistoryFromLog(const QString& path, const QString& serial,
                               const ReportQuery& query);

// The loads as a table (times in the query's zone), and as JSON for --json.
ReportTable unitHistoryTable(const QString& serial, const ReportQuery& query,
                             const UnitHistory& history);
QJsonObject unitHistoryJson(const QString& serial, const ReportQuery& query,
                            const UnitHistory& history, const QString& source);

} // namespace tqx::report
