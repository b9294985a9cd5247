#include "record_schema.h"

#include "pg_connection.h"

#include <QFile>
#include <QStringList>

namespace tqx {

namespace {

// Step n takes the layout from version n - 1 to n, each one file of SQL run in its own
// transaction. Steps are never edited once released; a change is a new step.
const char* const kSteps[] = {
    ":/layout/1_loads.sql",
    ":/layout/2_load_facts.sql",
    ":/layout/3_station_and_identity.sql",
    ":/layout/4_views_and_conflicts.sql",
    ":/layout/5_unit_serials.sql",
    ":/layout/6_rollups.sql",
    ":/layout/7_rights.sql",
    ":/layout/8_releases.sql",
    ":/layout/9_release_and_rollups_by_slot_and_quarter.sql",
};
static_assert(std::size(kSteps) == kRecordSchemaVersion);

QByteArray stepText(int step) {
    QFile file(QString::fromLatin1(kSteps[step - 1]));
    // Built into the program: a step that cannot be read is a broken build.
    Q_ASSERT(file.exists());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Any number will do as long as it is ours alone: it keeps two stations from upgrading at once.
constexpr const char* kUpgradeLock = "SELECT pg_advisory_xact_lock(5207165511)";

struct Version {
    int number = 0;  // 0: no tables yet
    QString problem; // the version could not be read
};

Version readVersion(PgConnection& db) {
    const PgResult r = db.exec("SELECT max(version) FROM tqxload_schema");
    if (r.ok()) {
        return {r.isNull(0, 0) ? 0 : int(r.integer(0, 0)), {}};
    }
    if (r.sqlState() == "42P01") { // undefined table
        return {0, {}};
    }
    return {0, r.errorText()};
}

QString cannotCreate(const PgConnection& db, const QString& why) {
    return QStringLiteral(
               "the database %1 lacks the tables of this version of tqxload, and role %2 may not "
               "create them (%3). Run tqxload-ship --check once as the database's owner, or ask "
               "its administrator to.")
        .arg(db.where(), db.userName(), why);
}

// The report's rollups: a supervisor reads them with load_facts.
const char* const kRollupTables[] = {"load_hours",  "slot_hours",  "load_quarters",
                                    "load_days",   "unit_firsts", "first_hours"};

// What shipping calls besides adding to loads: whether a record is there, and keeping a
// conflicting one aside. Both run with the owner's rights, so they are granted by name.
constexpr const char* kLoaderFunctions = "tqxload_has_load(uuid), tqxload_keep_conflicts(jsonb)";

// The tables only the owner's functions write: a role that may write them can change the
// report's figures or its conflicts, or hold up the shippers.
QStringList ownersTables() {
    QStringList tables{QStringLiteral("load_facts"), QStringLiteral("load_conflicts")};
    for (const char* table : kRollupTables) {
        tables << QLatin1String(table);
    }
    return tables;
}

// One step in a transaction of its own, under the upgrade lock: the next step after the
// version found there, unless another program already took the database to `version`.
// `reached` is the version the database is at afterwards.
QString takeStep(PgConnection& db, int version, int& reached) {
    const auto fail = [&db](const PgResult& r) {
        db.exec("ROLLBACK");
        return isPrivilegeError(r.sqlState()) ? cannotCreate(db, r.errorText()) : r.errorText();
    };
    if (const PgResult r = db.exec("BEGIN"); !r.ok()) {
        return r.errorText();
    }
    if (const PgResult r = db.exec(kUpgradeLock); !r.ok()) {
        return fail(r);
    }
    if (const PgResult r = db.exec("CREATE TABLE IF NOT EXISTS tqxload_schema ("
                                   "version integer NOT NULL, "
                                   "upgraded_at timestamptz NOT NULL DEFAULT now())");
        !r.ok()) {
        return fail(r);
    }
    const Version current = readVersion(db);
    if (!current.problem.isEmpty()) {
        db.exec("ROLLBACK");
        return current.problem;
    }
    const int step = current.number + 1;
    if (current.number < version) {
        const QByteArray sql = stepText(step);
        if (sql.isEmpty()) {
            db.exec("ROLLBACK");
            return QStringLiteral("layout step %1 is missing from this program; reinstall "
                                  "tqxload.")
                .arg(step);
        }
        if (const PgResult r = db.execScript(sql.constData()); !r.ok()) {
            return fail(r);
        }
        if (const PgResult r = db.exec("DELETE FROM tqxload_schema"); !r.ok()) {
            return fail(r);
        }
        if (const PgResult r = db.exec("INSERT INTO tqxload_schema (version) VALUES ($1)",
                                       {QByteArray::number(step)});
            !r.ok()) {
            return fail(r);
        }
    }
    if (const PgResult r = db.exec("COMMIT"); !r.ok()) {
        return fail(r);
    }
    reached = current.number < version ? step : current.number;
    return {};
}

} // namespace

QString grantToLoaders(const QString& quotedRole) {
    return QStringLiteral("GRANT INSERT ON loads TO %1; GRANT EXECUTE ON FUNCTION %2 TO %1; "
                          "GRANT SELECT ON releases, recalls TO %1;")
        .arg(quotedRole, QLatin1String(kLoaderFunctions));
}

QString grantToReleaser(const QString& quotedRole) {
    return QStringLiteral("GRANT SELECT, INSERT ON releases, recalls TO %1;").arg(quotedRole);
}

QString grantToSupervisor(const QString& quotedRole) {
    QStringList tables{QStringLiteral("loads"), QStringLiteral("load_facts"),
                       QStringLiteral("load_conflicts")};
    for (const char* table : kRollupTables) {
        tables << QLatin1String(table);
    }
    tables << QStringLiteral("releases") << QStringLiteral("recalls");
    return QStringLiteral("GRANT SELECT ON %1 TO %2;").arg(tables.join(u", "), quotedRole);
}

QString ensureRecordSchema(PgConnection& db, int version) {
    Q_ASSERT(version >= 1 && version <= kRecordSchemaVersion);
    Version current = readVersion(db);
    if (!current.problem.isEmpty()) {
        return current.problem;
    }
    if (current.number > kRecordSchemaVersion) {
        return QStringLiteral("the database %1 was set up by a newer tqxload (layout %2; this "
                              "program knows up to %3). Update tqxload on this machine.")
            .arg(db.where())
            .arg(current.number)
            .arg(kRecordSchemaVersion);
    }
    while (current.number < version) {
        if (const QString problem = takeStep(db, version, current.number); !problem.isEmpty()) {
            return problem;
        }
    }
    return {};
}

CheckResult checkDatabase(const QString& conninfo) {
    PgConnection db;
    if (const QString problem = db.open(conninfo); !problem.isEmpty()) {
        return {{}, db.openFailureText(problem)};
    }
    if (const QString problem = ensureRecordSchema(db); !problem.isEmpty()) {
        return {{}, problem};
    }
    // A station adds to loads and calls the functions shipping needs; a supervisor reads
    // load_facts and the rollups.
    QByteArrayList sendRights{"has_table_privilege('loads', 'INSERT')"};
    for (const QString& function :
         QString::fromLatin1(kLoaderFunctions).split(QStringLiteral(", "))) {
        sendRights << "has_function_privilege('" + function.toLatin1() + "', 'EXECUTE')";
    }
    QByteArrayList readRights{"has_table_privilege('load_facts', 'SELECT')"};
    for (const char* table : kRollupTables) {
        readRights << "has_table_privilege('" + QByteArray(table) + "', 'SELECT')";
    }
    const QByteArray rights =
        "SELECT " + sendRights.join(" AND ") + ", " + readRights.join(" AND ") +
        ", pg_has_role(c.relowner, 'USAGE'), (SELECT string_agg(t, ', ' ORDER BY n) FROM "
        "unnest($1::text[]) WITH ORDINALITY AS w(t, n) WHERE has_table_privilege(t, 'INSERT, "
        "UPDATE, DELETE, TRUNCATE')), (SELECT bool_and(has_table_privilege(t, p)) FROM "
        "unnest('{releases,recalls}'::text[]) t, unnest('{SELECT,INSERT}'::text[]) p) "
        "FROM pg_class c WHERE c.oid = 'loads'::regclass";
    const PgResult r =
        db.exec(rights.constData(), {"{" + ownersTables().join(u',').toLatin1() + "}"});
    if (!r.ok() || r.rows() != 1) {
        return {{}, r.errorText()};
    }
    const bool maySend = r.value(0, 0) == "t";
    const bool mayRead = r.value(0, 1) == "t";
    const bool owns = r.value(0, 2) == "t";
    const QString writable = QString::fromUtf8(r.value(0, 3));
    const bool mayPublish = r.value(0, 4) == "t";
    const QString role = db.identifier(db.userName());
    QStringList lines{QStringLiteral("%1: the tables are at layout %2.")
                          .arg(db.where())
                          .arg(kRecordSchemaVersion)};
    lines << (owns ? QStringLiteral("Role %1 owns the tables: it makes and upgrades them.")
                   : QStringLiteral("Role %1 does not own the tables."))
                 .arg(role);
    lines << (maySend ? QStringLiteral("Role %1 may send records (a station's role).").arg(role)
                      : QStringLiteral("Role %1 may not send records; for a station's role, the "
                                       "database's administrator allows it with: %2")
                            .arg(role, grantToLoaders(role)));
    lines << (mayRead
                  ? QStringLiteral("Role %1 may read the report (a supervisor's role).").arg(role)
                  : QStringLiteral("Role %1 may not read the report; for a supervisor's "
                                   "role, the database's administrator allows it with: %2")
                        .arg(role, grantToSupervisor(role)));
    lines << (mayPublish ? QStringLiteral("Role %1 may publish and recall releases (a release "
                                          "engineer's role).")
                               .arg(role)
                         : QStringLiteral("Role %1 may not publish or recall releases; for a "
                                          "release engineer's role, the database's administrator "
                                          "allows it with: %2")
                               .arg(role, grantToReleaser(role)));
    if (!writable.isEmpty() && !owns) {
        lines << QStringLiteral("Warning: role %1 may write the report's tables %2 directly, and "
                                "so change its figures or hold up the shippers; take that back "
                                "with: REVOKE INSERT, UPDATE, DELETE, TRUNCATE ON %2 FROM %1;")
                     .arg(role, writable);
    }
    if (!maySend && !mayRead && !mayPublish && !owns) {
        return {{},
                QStringLiteral("role %1 may neither send records to %2 nor read its report. For "
                               "a station's role: %3 For a supervisor's role: %4")
                    .arg(role, db.where(), grantToLoaders(role), grantToSupervisor(role))};
    }
    return {lines, {}};
}

} // namespace tqx
