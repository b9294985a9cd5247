-- Layout 7: what two places computed is a function of its own, and the functions that run with
-- the owner's rights run for the roles named and no other.
--
-- Every SECURITY DEFINER function runs with search_path pg_catalog, this schema, pg_temp (set
-- at the end): pg_catalog comes first and every built-in is called as pg_catalog.name, so a
-- role that may create objects in this schema cannot put a function, operator or table of its
-- own in front of PostgreSQL's; our own tables and functions are found in this schema, where a
-- name taken cannot be taken again and our calls match our functions' argument types exactly.
-- EXECUTE on them is nobody's by default: the loaders are given what shipping needs by name.
--
-- The rollups are kept one writer at a time under a lock on unit_firsts that only rights to
-- change that table can take (its owner's; the loaders reach it only through the trigger),
-- never a key any role could hold. The recount takes it before anything else, so that a
-- shipper waiting for it holds nothing the recount needs.

-- The firmware as the report names it: file name and the start of its hash.
CREATE OR REPLACE FUNCTION tqxload_firmware_label(firmware_path text, firmware_sha256 text)
    RETURNS text LANGUAGE sql IMMUTABLE PARALLEL SAFE
RETURN coalesce(nullif(pg_catalog.regexp_replace(coalesce(firmware_path, ''), '^.*/', ''), ''),
        '?')
    || ' ' || coalesce(nullif(pg_catalog.left(firmware_sha256, 12), ''), '(no hash)');

CREATE OR REPLACE FUNCTION load_facts_add() RETURNS trigger LANGUAGE plpgsql SECURITY DEFINER
AS $$
BEGIN
    INSERT INTO load_facts (started_at, host, slot, firmware, outcome, seconds, failure, station,
        unit_serial)
    SELECT started_at, host, slot, tqxload_firmware_label(firmware_path, firmware_sha256),
        outcome, seconds, failure, coalesce(nullif(station, ''), host), unit_serial
    FROM added_loads;
    RETURN NULL;
END
$$;

-- Adds facts to the rollups: a statement's new rows, or one day of them in a recount.
CREATE OR REPLACE FUNCTION tqxload_count_rollups(facts load_facts[]) RETURNS void
    LANGUAGE plpgsql AS $$
BEGIN
    LOCK TABLE unit_firsts IN SHARE ROW EXCLUSIVE MODE;
    INSERT INTO load_hours AS h (hour, station, firmware, outcome, loads, seconds)
    SELECT pg_catalog.date_trunc('hour', started_at, 'UTC'), coalesce(station, ''), firmware,
        outcome, pg_catalog.count(*),
        coalesce(pg_catalog.string_agg(pg_catalog.float8send(seconds), ''::bytea)
            FILTER (WHERE outcome = 'confirmed' AND seconds IS NOT NULL), ''::bytea)
    FROM pg_catalog.unnest(facts) GROUP BY 1, 2, 3, 4
    ON CONFLICT (hour, station, firmware, outcome) DO UPDATE
        SET loads = h.loads + excluded.loads, seconds = h.seconds || excluded.seconds;
    INSERT INTO load_days AS d (day, station, slot, outcome, failure, loads)
    SELECT pg_catalog.date_trunc('day', started_at, 'UTC'), coalesce(station, ''),
        coalesce(slot, ''), outcome,
        CASE WHEN outcome <> 'confirmed' THEN coalesce(failure, '') ELSE '' END,
        pg_catalog.count(*)
    FROM pg_catalog.unnest(facts) GROUP BY 1, 2, 3, 4, 5
    ON CONFLICT (day, station, slot, outcome, failure) DO UPDATE
        SET loads = d.loads + excluded.loads;
    WITH batch AS (
        SELECT DISTINCT ON (unit_serial) unit_serial, started_at,
            outcome = 'confirmed' AS confirmed, coalesce(station, '') AS station
        FROM pg_catalog.unnest(facts) WHERE unit_serial IS NOT NULL
        ORDER BY unit_serial, started_at, outcome = 'confirmed'),
    earlier AS (
        SELECT b.*, u.started_at AS was_at, u.confirmed AS was_confirmed,
            u.station AS was_station
        FROM batch b LEFT JOIN unit_firsts u USING (unit_serial)
        WHERE u.unit_serial IS NULL
            OR (b.started_at, b.confirmed) < (u.started_at, u.confirmed)),
    kept AS (
        INSERT INTO unit_firsts AS u (unit_serial, started_at, confirmed, station)
        SELECT unit_serial, started_at, confirmed, station FROM earlier
        ON CONFLICT (unit_serial) DO UPDATE SET started_at = excluded.started_at,
            confirmed = excluded.confirmed, station = excluded.station)
    INSERT INTO first_hours AS f (hour, station, units, confirmed)
    SELECT hour, station, pg_catalog.sum(units), pg_catalog.sum(confirmed) FROM (
        SELECT pg_catalog.date_trunc('hour', started_at, 'UTC') AS hour, station, 1 AS units,
            confirmed::int AS confirmed FROM earlier
        UNION ALL
        SELECT pg_catalog.date_trunc('hour', was_at, 'UTC'), was_station, -1,
            -(was_confirmed::int)
        FROM earlier WHERE was_at IS NOT NULL) c
    GROUP BY 1, 2
    ON CONFLICT (hour, station) DO UPDATE
        SET units = f.units + excluded.units, confirmed = f.confirmed + excluded.confirmed;
END
$$;

CREATE OR REPLACE FUNCTION load_rollups_add() RETURNS trigger LANGUAGE plpgsql SECURITY DEFINER
AS $$
BEGIN
    PERFORM tqxload_count_rollups(ARRAY(SELECT f::load_facts FROM added_facts f));
    RETURN NULL;
END
$$;

-- Day by day (24 hours from the first load's UTC midnight), so that no day's rows make too
-- large an array.
CREATE OR REPLACE FUNCTION tqxload_recount_rollups() RETURNS void LANGUAGE plpgsql AS $$
DECLARE
    day_start timestamptz;
    facts load_facts[];
BEGIN
    LOCK TABLE unit_firsts IN SHARE ROW EXCLUSIVE MODE;
    TRUNCATE load_hours, load_days, unit_firsts, first_hours;
    FOR day_start IN
        SELECT pg_catalog.generate_series(
            pg_catalog.date_trunc('day', pg_catalog.min(started_at), 'UTC'),
            pg_catalog.max(started_at), interval '24 hours')
        FROM load_facts
    LOOP
        facts := ARRAY(SELECT f FROM load_facts f
            WHERE f.started_at >= day_start AND f.started_at < day_start + interval '24 hours');
        IF pg_catalog.cardinality(facts) > 0 THEN
            PERFORM tqxload_count_rollups(facts);
        END IF;
    END LOOP;
END
$$;

CREATE OR REPLACE FUNCTION tqxload_has_load(wanted uuid) RETURNS boolean LANGUAGE sql STABLE
    SECURITY DEFINER AS $$ SELECT EXISTS (SELECT 1 FROM loads WHERE id = wanted) $$;

CREATE OR REPLACE FUNCTION tqxload_keep_conflicts(batch jsonb) RETURNS SETOF uuid LANGUAGE sql
    SECURITY DEFINER AS $$
    INSERT INTO load_conflicts (id, record)
    SELECT b.id, b.record FROM pg_catalog.jsonb_populate_recordset(NULL::loads, batch) b
        JOIN loads l ON l.id = b.id
    WHERE l.record <> b.record
    ON CONFLICT DO NOTHING
    RETURNING id
$$;

REVOKE ALL ON FUNCTION load_facts_add(), load_rollups_add(), tqxload_count_rollups(load_facts[]),
    tqxload_recount_rollups(), tqxload_has_load(uuid), tqxload_keep_conflicts(jsonb) FROM PUBLIC;

-- The roles that may add loads (the stations) keep what shipping needs: whether a record is
-- there, and keeping a conflicting one aside.
DO $$
DECLARE
    grantee text;
    fn text;
BEGIN
    FOREACH fn IN ARRAY ARRAY['load_facts_add()', 'load_rollups_add()',
        'tqxload_count_rollups(load_facts[])', 'tqxload_recount_rollups()',
        'tqxload_has_load(uuid)', 'tqxload_keep_conflicts(jsonb)']
    LOOP
        EXECUTE pg_catalog.format('ALTER FUNCTION %s SET search_path = pg_catalog, %I, pg_temp',
                                  fn, pg_catalog.current_schema());
    END LOOP;
    FOR grantee IN
        SELECT DISTINCT CASE WHEN a.grantee = 0 THEN 'PUBLIC'
            ELSE pg_catalog.quote_ident(r.rolname) END
        FROM pg_catalog.pg_class c CROSS JOIN LATERAL pg_catalog.aclexplode(c.relacl) a
            LEFT JOIN pg_catalog.pg_roles r ON r.oid = a.grantee
        WHERE c.oid = 'loads'::regclass AND a.grantee <> c.relowner
            AND a.privilege_type = 'INSERT'
    LOOP
        EXECUTE 'GRANT EXECUTE ON FUNCTION tqxload_has_load(uuid), tqxload_keep_conflicts(jsonb) TO '
            || grantee;
    END LOOP;
END
$$;
