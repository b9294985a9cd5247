#include "database_identity.h"

#include "pg_connection.h"

namespace tqx {

DatabaseIdentity readDatabaseIdentity(PgConnection& db) {
    const PgResult r = db.exec("SELECT s.system_identifier::text || '/' || i.id::text "
                               "FROM pg_control_system() s, tqxload_identity i "
                               "ORDER BY i.made_at LIMIT 1");
    if (!r.ok() || r.rows() != 1) {
        return {{}, r.ok() ? QStringLiteral("the table tqxload_identity is empty") : r.errorText()};
    }
    return {r.text(0, 0), {}};
}

std::optional<bool> databaseHasLoad(PgConnection& db, const QString& recordId) {
    const PgResult r = db.exec("SELECT tqxload_has_load($1::uuid)", {recordId.toUtf8()});
    if (!r.ok() || r.rows() != 1) {
        return std::nullopt;
    }
    return r.value(0, 0) == "t";
}

} // namespace tqx
