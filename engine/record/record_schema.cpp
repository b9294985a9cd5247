#include "record/record_schema.h"

#include "record/pg_connection.h"

namespace tqx {

namespace {

// The report counts failures by message from the last index alone (an index-only scan); the
// shipper keeps the text the indexes hold short enough for an index entry.
// Step n takes the layout from version n to n + 1. Steps are never edited once released;
// a change is a new step.
const char* const kSteps[] = {
    R"(CREATE TABLE loads (
    id uuid PRIMARY KEY,
    started_at timestamptz NOT NULL,
    ended_at timestamptz,
    host text,
    user_name text,
    slot text,
    device text,
    usb jsonb,
    firmware_path text,
    firmware_size bigint,
    firmware_sha256 text,
    firmware_changed boolean,
    firmware_signature jsonb,
    baud integer,
    outcome text NOT NULL,
    exit_code integer,
    signal integer,
    seconds double precision,
    bytes_sent bigint,
    lines_sent bigint,
    message text,
    trace text,
    device_text text,
    record jsonb NOT NULL,
    shipped_at timestamptz NOT NULL DEFAULT now(),
    failure text GENERATED ALWAYS AS (CASE WHEN outcome <> 'confirmed'
        THEN left(coalesce(message, ''), 300) END) STORED
);
CREATE INDEX loads_started_at ON loads (started_at);
CREATE INDEX loads_host_started_at ON loads (host, started_at);
CREATE INDEX loads_failures ON loads (started_at) INCLUDE (outcome, failure)
    WHERE outcome <> 'confirmed';)",
    // The report reads a narrow copy of what it counts, a tenth of the table's width; a
    // statement trigger keeps it, for every row that is really added, in the same transaction.
    // The firmware is named as the report names it: file name and the start of its hash.
    R"(CREATE TABLE load_facts (
    started_at timestamptz NOT NULL,
    host text,
    slot text,
    firmware text NOT NULL,
    outcome text NOT NULL,
    seconds double precision,
    failure text
);
CREATE INDEX load_facts_started_at ON load_facts (started_at);
CREATE INDEX load_facts_host_started_at ON load_facts (host, started_at);
CREATE FUNCTION load_facts_add() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    INSERT INTO load_facts
    SELECT started_at, host, slot,
        coalesce(nullif(regexp_replace(coalesce(firmware_path, ''), '^.*/', ''), ''), '?')
            || ' ' || coalesce(nullif(left(firmware_sha256, 12), ''), '(no hash)'),
        outcome, seconds, failure
    FROM added_loads;
    RETURN NULL;
END
$$;
CREATE TRIGGER loads_facts AFTER INSERT ON loads REFERENCING NEW TABLE AS added_loads
    FOR EACH STATEMENT EXECUTE FUNCTION load_facts_add();
INSERT INTO load_facts
SELECT started_at, host, slot,
    coalesce(nullif(regexp_replace(coalesce(firmware_path, ''), '^.*/', ''), ''), '?')
        || ' ' || coalesce(nullif(left(firmware_sha256, 12), ''), '(no hash)'),
    outcome, seconds, failure
FROM loads;
ANALYZE load_facts;)",
};
static_assert(std::size(kSteps) == kRecordSchemaVersion);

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

} // namespace

QString grantToLoaders(const QString& role) {
    return QStringLiteral("GRANT INSERT, SELECT ON loads, load_facts TO %1").arg(role);
}

QString ensureRecordSchema(PgConnection& db) {
    Version current = readVersion(db);
    if (!current.problem.isEmpty()) {
        return current.problem;
    }
    if (current.number == kRecordSchemaVersion) {
        return {};
    }
    if (current.number > kRecordSchemaVersion) {
        return QStringLiteral("the database %1 was set up by a newer tqxload (layout %2; this "
                              "program knows up to %3). Update tqxload on this machine.")
            .arg(db.where())
            .arg(current.number)
            .arg(kRecordSchemaVersion);
    }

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
    // Another program may have upgraded while this one waited for the lock.
    current = readVersion(db);
    if (!current.problem.isEmpty()) {
        db.exec("ROLLBACK");
        return current.problem;
    }
    for (int step = current.number; step < kRecordSchemaVersion; ++step) {
        if (const PgResult r = db.execScript(kSteps[step]); !r.ok()) {
            return fail(r);
        }
    }
    if (current.number < kRecordSchemaVersion) {
        if (const PgResult r = db.exec("DELETE FROM tqxload_schema"); !r.ok()) {
            return fail(r);
        }
        if (const PgResult r = db.exec("INSERT INTO tqxload_schema (version) VALUES ($1)",
                                       {QByteArray::number(kRecordSchemaVersion)});
            !r.ok()) {
            return fail(r);
        }
    }
    if (const PgResult r = db.exec("COMMIT"); !r.ok()) {
        return fail(r);
    }
    return {};
}

CheckResult checkDatabase(const QString& conninfo) {
    PgConnection db;
    if (const QString problem = db.open(conninfo); !problem.isEmpty()) {
        return {{}, QStringLiteral("the database cannot be reached (%1)").arg(problem)};
    }
    if (const QString problem = ensureRecordSchema(db); !problem.isEmpty()) {
        return {{}, problem};
    }
    const PgResult r = db.exec("SELECT has_table_privilege('loads', 'INSERT') AND "
                               "has_table_privilege('load_facts', 'INSERT')");
    if (!r.ok()) {
        return {{}, r.errorText()};
    }
    if (r.value(0, 0) != "t") {
        return {{},
                QStringLiteral("role %1 may not add records to the tables loads and load_facts "
                               "in %2; the database's administrator can allow it with: %3")
                    .arg(db.userName(), db.where(), grantToLoaders(db.userName()))};
    }
    return {QStringLiteral("%1: the tables are at layout %2; role %3 may send records.")
                .arg(db.where())
                .arg(kRecordSchemaVersion)
                .arg(db.userName()),
            {}};
}

} // namespace tqx
