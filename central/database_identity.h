// Which database the shipper talks to, whatever the connection string calls it: the cluster's
// system identifier and the id the tables were made with. A database restored from a dump
// keeps its id but may lack records sent after the dump, and a promoted standby commits that
// never reached it; tqxload_has_load tells that.
#pragma once

#include <QString>
#include <QStringList>
#include <optional>

namespace tqx {

class PgConnection;

struct DatabaseIdentity {
    QString id;      // "<system identifier>/<uuid>"
    QString problem; // it could not be read
};

DatabaseIdentity readDatabaseIdentity(PgConnection& db);

// Whether the database holds every record with these ids; nothing when it cannot be asked.
std::optional<bool> databaseHasLoads(PgConnection& db, const QStringList& recordIds);

} // namespace tqx
