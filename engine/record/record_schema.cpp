#include "record/record_schema.h"

#include "record/pg_connection.h"

#include <QStringList>

namespace tqx {

namespace {

// The report's rollups, counted from the load_facts rows in `facts`: the rows a statement
// added, or all of them. Hours and days are UTC's; the report places them in its time zone.
// - load_hours: loads per hour, station, firmware and outcome, with the confirmed loads' times
//   as float8send's bytes one after another (exact medians without reading each row);
// - load_days: loads per day, station, slot, outcome and failure message;
// - unit_firsts: each unit's first load (a failure first when two start together), and
//   first_hours the units whose first load was in that hour, taken back from the hour a first
//   load leaves when an earlier one arrives.
// One writer at a time (the advisory lock), so that a first load is decided against every
// first load already counted. This text belongs to layout 6: a later change is a new step.
#define TQX_COUNT_ROLLUPS(facts)                                                                   \
    "PERFORM pg_advisory_xact_lock(5207165512);\n"                                                 \
    "INSERT INTO load_hours AS h (hour, station, firmware, outcome, loads, seconds)\n"             \
    "SELECT date_trunc('hour', started_at, 'UTC'), coalesce(station, ''), firmware, outcome,\n"    \
    "    count(*), coalesce(string_agg(float8send(seconds), ''::bytea)\n"                          \
    "        FILTER (WHERE outcome = 'confirmed' AND seconds IS NOT NULL), ''::bytea)\n"           \
    "FROM " facts " GROUP BY 1, 2, 3, 4\n"                                                         \
    "ON CONFLICT (hour, station, firmware, outcome) DO UPDATE\n"                                   \
    "    SET loads = h.loads + excluded.loads, seconds = h.seconds || excluded.seconds;\n"         \
    "INSERT INTO load_days AS d (day, station, slot, outcome, failure, loads)\n"                   \
    "SELECT date_trunc('day', started_at, 'UTC'), coalesce(station, ''), coalesce(slot, ''),\n"    \
    "    outcome, CASE WHEN outcome <> 'confirmed' THEN coalesce(failure, '') ELSE '' END,\n"      \
    "    count(*)\n"                                                                               \
    "FROM " facts " GROUP BY 1, 2, 3, 4, 5\n"                                                      \
    "ON CONFLICT (day, station, slot, outcome, failure) DO UPDATE\n"                               \
    "    SET loads = d.loads + excluded.loads;\n"                                                  \
    "WITH batch AS (\n"                                                                            \
    "    SELECT DISTINCT ON (unit_serial) unit_serial, started_at,\n"                              \
    "        outcome = 'confirmed' AS confirmed, coalesce(station, '') AS station\n"               \
    "    FROM " facts " WHERE unit_serial IS NOT NULL\n"                                           \
    "    ORDER BY unit_serial, started_at, outcome = 'confirmed'),\n"                              \
    "earlier AS (\n"                                                                               \
    "    SELECT b.*, u.started_at AS was_at, u.confirmed AS was_confirmed,\n"                      \
    "        u.station AS was_station\n"                                                           \
    "    FROM batch b LEFT JOIN unit_firsts u USING (unit_serial)\n"                               \
    "    WHERE u.unit_serial IS NULL\n"                                                            \
    "        OR (b.started_at, b.confirmed) < (u.started_at, u.confirmed)),\n"                     \
    "kept AS (\n"                                                                                  \
    "    INSERT INTO unit_firsts AS u (unit_serial, started_at, confirmed, station)\n"             \
    "    SELECT unit_serial, started_at, confirmed, station FROM earlier\n"                        \
    "    ON CONFLICT (unit_serial) DO UPDATE SET started_at = excluded.started_at,\n"              \
    "        confirmed = excluded.confirmed, station = excluded.station)\n"                        \
    "INSERT INTO first_hours AS f (hour, station, units, confirmed)\n"                             \
    "SELECT hour, station, sum(units), sum(confirmed) FROM (\n"                                    \
    "    SELECT date_trunc('hour', started_at, 'UTC') AS hour, station, 1 AS units,\n"             \
    "        confirmed::int AS confirmed FROM earlier\n"                                           \
    "    UNION ALL\n"                                                                              \
    "    SELECT date_trunc('hour', was_at, 'UTC'), was_station, -1, -(was_confirmed::int)\n"       \
    "    FROM earlier WHERE was_at IS NOT NULL) c\n"                                               \
    "GROUP BY 1, 2\n"                                                                              \
    "ON CONFLICT (hour, station) DO UPDATE\n"                                                      \
    "    SET units = f.units + excluded.units, confirmed = f.confirmed + excluded.confirmed;\n"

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
    // A station's password may add loads and nothing else: the report's copy is written by the
    // trigger with its owner's rights, never by the loaders, and earlier grants that let them
    // write it are taken back. The database gets an identity of its own, so that a shipper can
    // tell a replaced one; shippers read it, and whether a record is there, without reading
    // loads. A load carries the station's name, which is what the report groups by.
    R"(ALTER TABLE loads ADD COLUMN station text;
ALTER TABLE load_facts ADD COLUMN station text;
UPDATE load_facts SET station = host;
CREATE INDEX load_facts_station_started_at ON load_facts (station, started_at);
CREATE OR REPLACE FUNCTION load_facts_add() RETURNS trigger LANGUAGE plpgsql SECURITY DEFINER
AS $$
BEGIN
    INSERT INTO load_facts (started_at, host, slot, firmware, outcome, seconds, failure, station)
    SELECT started_at, host, slot,
        coalesce(nullif(regexp_replace(coalesce(firmware_path, ''), '^.*/', ''), ''), '?')
            || ' ' || coalesce(nullif(left(firmware_sha256, 12), ''), '(no hash)'),
        outcome, seconds, failure, coalesce(nullif(station, ''), host)
    FROM added_loads;
    RETURN NULL;
END
$$;
REVOKE ALL ON FUNCTION load_facts_add() FROM PUBLIC;
CREATE TABLE tqxload_identity (
    id uuid NOT NULL,
    made_at timestamptz NOT NULL DEFAULT now()
);
INSERT INTO tqxload_identity (id) VALUES (gen_random_uuid());
GRANT SELECT ON tqxload_schema, tqxload_identity TO PUBLIC;
CREATE FUNCTION tqxload_has_load(wanted uuid) RETURNS boolean LANGUAGE sql STABLE
    SECURITY DEFINER AS $$ SELECT EXISTS (SELECT 1 FROM loads WHERE id = wanted) $$;
DO $$
DECLARE
    grantee text;
BEGIN
    EXECUTE format('ALTER FUNCTION load_facts_add() SET search_path = %I, pg_temp',
                   current_schema());
    EXECUTE format('ALTER FUNCTION tqxload_has_load(uuid) SET search_path = %I, pg_temp',
                   current_schema());
    FOR grantee IN
        SELECT DISTINCT CASE WHEN a.grantee = 0 THEN 'PUBLIC' ELSE quote_ident(r.rolname) END
        FROM pg_class c CROSS JOIN LATERAL aclexplode(c.relacl) a
            LEFT JOIN pg_roles r ON r.oid = a.grantee
        WHERE c.oid = 'load_facts'::regclass AND a.grantee <> c.relowner
            AND a.privilege_type <> 'SELECT'
    LOOP
        EXECUTE 'REVOKE INSERT, UPDATE, DELETE, TRUNCATE, REFERENCES, TRIGGER ON load_facts FROM '
            || grantee;
    END LOOP;
END
$$;)",
    // Views for the factory's own dashboards, counting what the report counts: days in the
    // connection's time zone (SET TIME ZONE), times of confirmed loads interpolated as the report
    // does. They read load_facts with the reader's own rights, so exactly the roles that may
    // read the report may read them, whatever grants come later.
    // A record whose id the database already holds with other contents is kept aside, not
    // dropped: the loaders add to it only through the function, which adds nothing else and
    // keeps each such record once however often it is sent.
    R"(CREATE VIEW yield_per_day WITH (security_invoker = true) AS
SELECT started_at::date AS day, coalesce(station, '') AS station, count(*) AS loads,
    count(*) FILTER (WHERE outcome = 'confirmed') AS confirmed,
    count(*) FILTER (WHERE outcome <> 'confirmed') AS failed,
    round(100.0 * count(*) FILTER (WHERE outcome = 'confirmed') / count(*), 1) AS yield_percent,
    round((percentile_cont(0.5) WITHIN GROUP (ORDER BY seconds)
        FILTER (WHERE outcome = 'confirmed'))::numeric, 3) AS median_seconds,
    round((percentile_cont(0.95) WITHIN GROUP (ORDER BY seconds)
        FILTER (WHERE outcome = 'confirmed'))::numeric, 3) AS p95_seconds
FROM load_facts GROUP BY 1, 2;
CREATE VIEW yield_per_slot WITH (security_invoker = true) AS
SELECT started_at::date AS day, coalesce(station, '') AS station, coalesce(slot, '') AS slot,
    count(*) AS loads, count(*) FILTER (WHERE outcome = 'confirmed') AS confirmed,
    count(*) FILTER (WHERE outcome <> 'confirmed') AS failed,
    round(100.0 * count(*) FILTER (WHERE outcome = 'confirmed') / count(*), 1) AS yield_percent,
    round((percentile_cont(0.5) WITHIN GROUP (ORDER BY seconds)
        FILTER (WHERE outcome = 'confirmed'))::numeric, 3) AS median_seconds,
    round((percentile_cont(0.95) WITHIN GROUP (ORDER BY seconds)
        FILTER (WHERE outcome = 'confirmed'))::numeric, 3) AS p95_seconds
FROM load_facts GROUP BY 1, 2, 3;
CREATE VIEW yield_per_firmware WITH (security_invoker = true) AS
SELECT started_at::date AS day, coalesce(station, '') AS station, firmware,
    count(*) AS loads, count(*) FILTER (WHERE outcome = 'confirmed') AS confirmed,
    count(*) FILTER (WHERE outcome <> 'confirmed') AS failed,
    round(100.0 * count(*) FILTER (WHERE outcome = 'confirmed') / count(*), 1) AS yield_percent,
    round((percentile_cont(0.5) WITHIN GROUP (ORDER BY seconds)
        FILTER (WHERE outcome = 'confirmed'))::numeric, 3) AS median_seconds,
    round((percentile_cont(0.95) WITHIN GROUP (ORDER BY seconds)
        FILTER (WHERE outcome = 'confirmed'))::numeric, 3) AS p95_seconds
FROM load_facts GROUP BY 1, 2, 3;
CREATE VIEW failures_per_outcome WITH (security_invoker = true) AS
SELECT started_at::date AS day, coalesce(station, '') AS station, outcome, count(*) AS loads
FROM load_facts WHERE outcome <> 'confirmed' GROUP BY 1, 2, 3;
CREATE VIEW failure_messages WITH (security_invoker = true) AS
SELECT started_at::date AS day, coalesce(station, '') AS station, outcome,
    coalesce(failure, '') AS message, count(*) AS loads
FROM load_facts WHERE outcome <> 'confirmed' GROUP BY 1, 2, 3, 4;
GRANT SELECT ON yield_per_day, yield_per_slot, yield_per_firmware, failures_per_outcome,
    failure_messages TO PUBLIC;
CREATE TABLE load_conflicts (
    id uuid NOT NULL,
    record jsonb NOT NULL,
    found_at timestamptz NOT NULL DEFAULT now()
);
CREATE UNIQUE INDEX load_conflicts_once ON load_conflicts (id, md5(record::text));
CREATE FUNCTION tqxload_keep_conflicts(batch jsonb) RETURNS SETOF uuid LANGUAGE sql
    SECURITY DEFINER AS $$
    INSERT INTO load_conflicts (id, record)
    SELECT b.id, b.record FROM jsonb_populate_recordset(NULL::loads, batch) b
        JOIN loads l ON l.id = b.id
    WHERE l.record <> b.record
    ON CONFLICT DO NOTHING
    RETURNING id
$$;
DO $$
BEGIN
    EXECUTE format('ALTER FUNCTION tqxload_keep_conflicts(jsonb) SET search_path = %I, pg_temp',
                   current_schema());
END
$$;)",
    // A unit is known by its serial: its history is one index range, whichever station loaded
    // it. The report's copy carries the serial for the yield at a unit's first load. Records
    // shipped before this step keep their serial in record; it is taken from there.
    R"(ALTER TABLE loads ADD COLUMN IF NOT EXISTS unit_serial text;
ALTER TABLE loads ADD COLUMN IF NOT EXISTS unit_serial_source text;
UPDATE loads SET
    unit_serial = left(record->'unit'->>'serial', 128),
    unit_serial_source = left(record->'unit'->>'serial_source', 32)
WHERE jsonb_typeof(record->'unit'->'serial') = 'string'
    AND record->'unit'->>'serial' <> '';
CREATE INDEX IF NOT EXISTS loads_unit_serial_started_at ON loads (unit_serial, started_at)
    WHERE unit_serial IS NOT NULL;
ALTER TABLE load_facts ADD COLUMN IF NOT EXISTS unit_serial text;
UPDATE load_facts f SET unit_serial = l.unit_serial
FROM loads l
WHERE l.unit_serial IS NOT NULL AND f.started_at = l.started_at
    AND f.host IS NOT DISTINCT FROM l.host AND f.slot IS NOT DISTINCT FROM l.slot;
CREATE OR REPLACE FUNCTION load_facts_add() RETURNS trigger LANGUAGE plpgsql SECURITY DEFINER
AS $$
BEGIN
    INSERT INTO load_facts (started_at, host, slot, firmware, outcome, seconds, failure, station,
        unit_serial)
    SELECT started_at, host, slot,
        coalesce(nullif(regexp_replace(coalesce(firmware_path, ''), '^.*/', ''), ''), '?')
            || ' ' || coalesce(nullif(left(firmware_sha256, 12), ''), '(no hash)'),
        outcome, seconds, failure, coalesce(nullif(station, ''), host), unit_serial
    FROM added_loads;
    RETURN NULL;
END
$$;
DO $$
BEGIN
    EXECUTE format('ALTER FUNCTION load_facts_add() SET search_path = %I, pg_temp',
                   current_schema());
END
$$;)",
    // The report's figures over millions of loads come from rollups that a trigger keeps as
    // rows are added (see TQX_COUNT_ROLLUPS), filled here from the rows already there. Rows
    // taken out of load_facts by hand are taken out of the rollups by recounting them all:
    // SELECT tqxload_recount_rollups(). Whoever may read the report may read them.
    R"(CREATE TABLE load_hours (
    hour timestamptz NOT NULL,
    station text NOT NULL,
    firmware text NOT NULL,
    outcome text NOT NULL,
    loads bigint NOT NULL,
    seconds bytea NOT NULL,
    PRIMARY KEY (hour, station, firmware, outcome)
);
CREATE TABLE load_days (
    day timestamptz NOT NULL,
    station text NOT NULL,
    slot text NOT NULL,
    outcome text NOT NULL,
    failure text NOT NULL,
    loads bigint NOT NULL,
    PRIMARY KEY (day, station, slot, outcome, failure)
);
CREATE TABLE unit_firsts (
    unit_serial text PRIMARY KEY,
    started_at timestamptz NOT NULL,
    confirmed boolean NOT NULL,
    station text NOT NULL
);
CREATE INDEX unit_firsts_started_at ON unit_firsts (started_at);
CREATE TABLE first_hours (
    hour timestamptz NOT NULL,
    station text NOT NULL,
    units bigint NOT NULL,
    confirmed bigint NOT NULL,
    PRIMARY KEY (hour, station)
);
CREATE FUNCTION load_rollups_add() RETURNS trigger LANGUAGE plpgsql SECURITY DEFINER AS $$
BEGIN
)" TQX_COUNT_ROLLUPS("added_facts") R"(    RETURN NULL;
END
$$;
REVOKE ALL ON FUNCTION load_rollups_add() FROM PUBLIC;
CREATE TRIGGER load_facts_rollups AFTER INSERT ON load_facts REFERENCING NEW TABLE AS added_facts
    FOR EACH STATEMENT EXECUTE FUNCTION load_rollups_add();
CREATE FUNCTION tqxload_recount_rollups() RETURNS void LANGUAGE plpgsql AS $$
BEGIN
    TRUNCATE load_hours, load_days, unit_firsts, first_hours;
)" TQX_COUNT_ROLLUPS("load_facts") R"(END
$$;
REVOKE ALL ON FUNCTION tqxload_recount_rollups() FROM PUBLIC;
SELECT tqxload_recount_rollups();
ANALYZE load_hours, load_days, unit_firsts, first_hours;
DO $$
DECLARE
    grantee text;
BEGIN
    EXECUTE format('ALTER FUNCTION load_rollups_add() SET search_path = %I, pg_temp',
                   current_schema());
    EXECUTE format('ALTER FUNCTION tqxload_recount_rollups() SET search_path = %I, pg_temp',
                   current_schema());
    FOR grantee IN
        SELECT DISTINCT CASE WHEN a.grantee = 0 THEN 'PUBLIC' ELSE quote_ident(r.rolname) END
        FROM pg_class c CROSS JOIN LATERAL aclexplode(c.relacl) a
            LEFT JOIN pg_roles r ON r.oid = a.grantee
        WHERE c.oid = 'load_facts'::regclass AND a.grantee <> c.relowner
            AND a.privilege_type = 'SELECT'
    LOOP
        EXECUTE 'GRANT SELECT ON load_hours, load_days, unit_firsts, first_hours TO ' || grantee;
    END LOOP;
END
$$;)",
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

// The report's rollups: a supervisor reads them with load_facts.
const char* const kRollupTables[] = {"load_hours", "load_days", "unit_firsts", "first_hours"};

} // namespace

QString grantToLoaders(const QString& quotedRole) {
    return QStringLiteral("GRANT INSERT ON loads TO %1;").arg(quotedRole);
}

QString grantToSupervisor(const QString& quotedRole) {
    QStringList tables{QStringLiteral("loads"), QStringLiteral("load_facts"),
                       QStringLiteral("load_conflicts")};
    for (const char* table : kRollupTables) {
        tables << QLatin1String(table);
    }
    return QStringLiteral("GRANT SELECT ON %1 TO %2;").arg(tables.join(u", "), quotedRole);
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
        return {{}, db.openFailureText(problem)};
    }
    if (const QString problem = ensureRecordSchema(db); !problem.isEmpty()) {
        return {{}, problem};
    }
    // A supervisor reads load_facts and the rollups.
    QByteArrayList readRights{"has_table_privilege('load_facts', 'SELECT')"};
    for (const char* table : kRollupTables) {
        readRights << "has_table_privilege('" + QByteArray(table) + "', 'SELECT')";
    }
    const QByteArray rights =
        "SELECT has_table_privilege('loads', 'INSERT'), " + readRights.join(" AND ") +
        ", pg_has_role(c.relowner, 'USAGE'), has_table_privilege('load_facts', 'INSERT') OR "
        "has_table_privilege('load_facts', 'UPDATE') OR has_table_privilege('load_facts', "
        "'DELETE') OR has_table_privilege('load_facts', 'TRUNCATE') "
        "FROM pg_class c WHERE c.oid = 'loads'::regclass";
    const PgResult r = db.exec(rights.constData());
    if (!r.ok() || r.rows() != 1) {
        return {{}, r.errorText()};
    }
    const bool maySend = r.value(0, 0) == "t";
    const bool mayRead = r.value(0, 1) == "t";
    const bool owns = r.value(0, 2) == "t";
    const bool mayForge = r.value(0, 3) == "t";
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
    if (mayForge && !owns) {
        lines << QStringLiteral("Warning: role %1 may write the report's table load_facts "
                                "directly, and so change its figures; take that back with: "
                                "REVOKE INSERT, UPDATE, DELETE, TRUNCATE ON load_facts FROM %1;")
                     .arg(role);
    }
    if (!maySend && !mayRead && !owns) {
        return {{},
                QStringLiteral("role %1 may neither send records to %2 nor read its report. For "
                               "a station's role: %3 For a supervisor's role: %4")
                    .arg(role, db.where(), grantToLoaders(role), grantToSupervisor(role))};
    }
    return {lines, {}};
}

} // namespace tqx
