/*
 * Asks PostgreSQL two questions over an open connection, which database this is and whether it
 * holds given records, keeping a failed query apart from a real answer.
 */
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

std::optional<bool> databaseHasLoads(PgConnection& db, const QStringList& recordIds) {
    // One round trip; tqxload_has_load is what a loader may call (it may not read loads).
    const PgResult r = db.exec("SELECT bool_and(tqxload_has_load(wanted)) "
                               "FROM unnest($1::uuid[]) AS wanted",
                               {'{' + recordIds.join(u',').toUtf8() + '}'});
    if (!r.ok() || r.rows() != 1) {
        return std::nullopt;
    }
    // An aggregate without GROUP BY returns one row even for an empty id list; only an explicit
    // "f" counts as records lacking.
    return r.value(0, 0) != "f";
}

} // namespace tqx
