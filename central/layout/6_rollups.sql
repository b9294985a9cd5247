-- Layout 6: the report's figures over millions of loads come from rollups that a trigger keeps
-- as rows are added, filled here from the rows already there. Hours and days are UTC's; the
-- report places them in its time zone.
-- - load_hours: loads per hour, station, firmware and outcome, with the confirmed loads' times
--   as float8send's bytes one after another (exact medians without reading each row);
-- - load_days: loads per day, station, slot, outcome and failure message;
-- - unit_firsts: each unit's first load (a failure first when two start together), and
--   first_hours the units whose first load was in that hour, taken back from the hour a first
--   load leaves when an earlier one arrives.
-- One writer at a time, so that a first load is decided against every first load already
-- counted. Rows taken out of load_facts by hand are taken out of the rollups by recounting
-- them all: SELECT tqxload_recount_rollups(). Whoever may read the report may read them.
CREATE TABLE load_hours (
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
PERFORM pg_advisory_xact_lock(5207165512);
INSERT INTO load_hours AS h (hour, station, firmware, outcome, loads, seconds)
SELECT date_trunc('hour', started_at, 'UTC'), coalesce(station, ''), firmware, outcome,
    count(*), coalesce(string_agg(float8send(seconds), ''::bytea)
        FILTER (WHERE outcome = 'confirmed' AND seconds IS NOT NULL), ''::bytea)
FROM added_facts GROUP BY 1, 2, 3, 4
ON CONFLICT (hour, station, firmware, outcome) DO UPDATE
    SET loads = h.loads + excluded.loads, seconds = h.seconds || excluded.seconds;
INSERT INTO load_days AS d (day, station, slot, outcome, failure, loads)
SELECT date_trunc('day', started_at, 'UTC'), coalesce(station, ''), coalesce(slot, ''),
    outcome, CASE WHEN outcome <> 'confirmed' THEN coalesce(failure, '') ELSE '' END,
    count(*)
FROM added_facts GROUP BY 1, 2, 3, 4, 5
ON CONFLICT (day, station, slot, outcome, failure) DO UPDATE
    SET loads = d.loads + excluded.loads;
WITH batch AS (
    SELECT DISTINCT ON (unit_serial) unit_serial, started_at,
        outcome = 'confirmed' AS confirmed, coalesce(station, '') AS station
    FROM added_facts WHERE unit_serial IS NOT NULL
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
SELECT hour, station, sum(units), sum(confirmed) FROM (
    SELECT date_trunc('hour', started_at, 'UTC') AS hour, station, 1 AS units,
        confirmed::int AS confirmed FROM earlier
    UNION ALL
    SELECT date_trunc('hour', was_at, 'UTC'), was_station, -1, -(was_confirmed::int)
    FROM earlier WHERE was_at IS NOT NULL) c
GROUP BY 1, 2
ON CONFLICT (hour, station) DO UPDATE
    SET units = f.units + excluded.units, confirmed = f.confirmed + excluded.confirmed;
    RETURN NULL;
END
$$;
REVOKE ALL ON FUNCTION load_rollups_add() FROM PUBLIC;
CREATE TRIGGER load_facts_rollups AFTER INSERT ON load_facts REFERENCING NEW TABLE AS added_facts
    FOR EACH STATEMENT EXECUTE FUNCTION load_rollups_add();
CREATE FUNCTION tqxload_recount_rollups() RETURNS void LANGUAGE plpgsql AS $$
BEGIN
    TRUNCATE load_hours, load_days, unit_firsts, first_hours;
PERFORM pg_advisory_xact_lock(5207165512);
INSERT INTO load_hours AS h (hour, station, firmware, outcome, loads, seconds)
SELECT date_trunc('hour', started_at, 'UTC'), coalesce(station, ''), firmware, outcome,
    count(*), coalesce(string_agg(float8send(seconds), ''::bytea)
        FILTER (WHERE outcome = 'confirmed' AND seconds IS NOT NULL), ''::bytea)
FROM load_facts GROUP BY 1, 2, 3, 4
ON CONFLICT (hour, station, firmware, outcome) DO UPDATE
    SET loads = h.loads + excluded.loads, seconds = h.seconds || excluded.seconds;
INSERT INTO load_days AS d (day, station, slot, outcome, failure, loads)
SELECT date_trunc('day', started_at, 'UTC'), coalesce(station, ''), coalesce(slot, ''),
    outcome, CASE WHEN outcome <> 'confirmed' THEN coalesce(failure, '') ELSE '' END,
    count(*)
FROM load_facts GROUP BY 1, 2, 3, 4, 5
ON CONFLICT (day, station, slot, outcome, failure) DO UPDATE
    SET loads = d.loads + excluded.loads;
WITH batch AS (
    SELECT DISTINCT ON (unit_serial) unit_serial, started_at,
        outcome = 'confirmed' AS confirmed, coalesce(station, '') AS station
    FROM load_facts WHERE unit_serial IS NOT NULL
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
SELECT hour, station, sum(units), sum(confirmed) FROM (
    SELECT date_trunc('hour', started_at, 'UTC') AS hour, station, 1 AS units,
        confirmed::int AS confirmed FROM earlier
    UNION ALL
    SELECT date_trunc('hour', was_at, 'UTC'), was_station, -1, -(was_confirmed::int)
    FROM earlier WHERE was_at IS NOT NULL) c
GROUP BY 1, 2
ON CONFLICT (hour, station) DO UPDATE
    SET units = f.units + excluded.units, confirmed = f.confirmed + excluded.confirmed;
END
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
$$;
