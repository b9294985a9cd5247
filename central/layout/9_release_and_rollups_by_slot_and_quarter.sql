-- Layout 9: the report groups by release and answers every grouping and every time zone from
-- rollups.
-- - load_facts carries the release a load took (as the report names it), taken from the
--   stored record for loads shipped before this step;
-- - load_hours keeps an hour's loads apart by release;
-- - slot_hours: load_hours with the slot, so that --by slot reads rollups, not rows;
-- - load_quarters: loads per quarter hour and station, for the hour of day in zones whose
--   offset is not whole hours (India, Nepal, Newfoundland); their days take the hours that
--   hold a local midnight from the rows.
-- All are recounted from load_facts here, under the same lock as every rollup writer.

-- The release as the report names it ("TQX520 release 42 (2.11.0)"); none without a release.
CREATE FUNCTION tqxload_release_label(release jsonb) RETURNS text
    LANGUAGE sql IMMUTABLE PARALLEL SAFE
RETURN CASE WHEN pg_catalog.jsonb_typeof(release) = 'object' THEN
        coalesce(release->>'product', '?') || ' release ' || coalesce(release->>'number', '?')
        || ' (' || coalesce(release->>'version', '?') || ')' END;

ALTER TABLE load_facts ADD COLUMN release text;
UPDATE load_facts f SET release = tqxload_release_label(l.record->'release')
FROM loads l
WHERE pg_catalog.jsonb_typeof(l.record->'release') = 'object' AND f.started_at = l.started_at
    AND f.host IS NOT DISTINCT FROM l.host AND f.slot IS NOT DISTINCT FROM l.slot;

CREATE OR REPLACE FUNCTION load_facts_add() RETURNS trigger LANGUAGE plpgsql SECURITY DEFINER
AS $$
BEGIN
    INSERT INTO load_facts (started_at, host, slot, firmware, outcome, seconds, failure, station,
        unit_serial, release)
    SELECT started_at, host, slot, tqxload_firmware_label(firmware_path, firmware_sha256),
        outcome, seconds, failure, coalesce(nullif(station, ''), host), unit_serial,
        tqxload_release_label(record->'release')
    FROM added_loads;
    RETURN NULL;
END
$$;

ALTER TABLE load_hours ADD COLUMN release text NOT NULL DEFAULT '';
ALTER TABLE load_hours DROP CONSTRAINT load_hours_pkey,
    ADD PRIMARY KEY (hour, station, firmware, outcome, release);

CREATE TABLE slot_hours (
    hour timestamptz NOT NULL,
    station text NOT NULL,
    slot text NOT NULL,
    firmware text NOT NULL,
    outcome text NOT NULL,
    loads bigint NOT NULL,
    seconds bytea NOT NULL,
    PRIMARY KEY (hour, station, slot, firmware, outcome)
);

CREATE TABLE load_quarters (
    quarter timestamptz NOT NULL,
    station text NOT NULL,
    loads bigint NOT NULL,
    PRIMARY KEY (quarter, station)
);

-- The confirmed loads' times, packed as the hourly rollups keep them.
CREATE FUNCTION tqxload_packed_seconds(facts load_facts[]) RETURNS void LANGUAGE plpgsql AS $$
BEGIN
    INSERT INTO load_hours AS h (hour, station, firmware, outcome, release, loads, seconds)
    SELECT pg_catalog.date_trunc('hour', started_at, 'UTC'), coalesce(station, ''), firmware,
        outcome, coalesce(release, ''), pg_catalog.count(*),
        coalesce(pg_catalog.string_agg(pg_catalog.float8send(seconds), ''::bytea)
            FILTER (WHERE outcome = 'confirmed' AND seconds IS NOT NULL), ''::bytea)
    FROM pg_catalog.unnest(facts) GROUP BY 1, 2, 3, 4, 5
    ON CONFLICT (hour, station, firmware, outcome, release) DO UPDATE
        SET loads = h.loads + excluded.loads, seconds = h.seconds || excluded.seconds;
    INSERT INTO slot_hours AS s (hour, station, slot, firmware, outcome, loads, seconds)
    SELECT pg_catalog.date_trunc('hour', started_at, 'UTC'), coalesce(station, ''),
        coalesce(slot, ''), firmware, outcome, pg_catalog.count(*),
        coalesce(pg_catalog.string_agg(pg_catalog.float8send(seconds), ''::bytea)
            FILTER (WHERE outcome = 'confirmed' AND seconds IS NOT NULL), ''::bytea)
    FROM pg_catalog.unnest(facts) GROUP BY 1, 2, 3, 4, 5
    ON CONFLICT (hour, station, slot, firmware, outcome) DO UPDATE
        SET loads = s.loads + excluded.loads, seconds = s.seconds || excluded.seconds;
    INSERT INTO load_quarters AS q (quarter, station, loads)
    SELECT pg_catalog.to_timestamp(
        pg_catalog.floor(pg_catalog.date_part('epoch', started_at) / 900) * 900),
        coalesce(station, ''), pg_catalog.count(*)
    FROM pg_catalog.unnest(facts) GROUP BY 1, 2
    ON CONFLICT (quarter, station) DO UPDATE SET loads = q.loads + excluded.loads;
END
$$;

CREATE OR REPLACE FUNCTION tqxload_count_rollups(facts load_facts[]) RETURNS void
    LANGUAGE plpgsql AS $$
BEGIN
    LOCK TABLE unit_firsts IN SHARE ROW EXCLUSIVE MODE;
    PERFORM tqxload_packed_seconds(facts);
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

CREATE OR REPLACE FUNCTION tqxload_recount_rollups() RETURNS void LANGUAGE plpgsql AS $$
DECLARE
    day_start timestamptz;
    facts load_facts[];
BEGIN
    LOCK TABLE unit_firsts IN SHARE ROW EXCLUSIVE MODE;
    TRUNCATE load_hours, slot_hours, load_quarters, load_days, unit_firsts, first_hours;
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

REVOKE ALL ON FUNCTION load_facts_add(), tqxload_packed_seconds(load_facts[]),
    tqxload_count_rollups(load_facts[]), tqxload_recount_rollups() FROM PUBLIC;

-- A replaced function takes its settings anew; whoever may read the report reads the new
-- rollups too.
DO $$
DECLARE
    grantee text;
    fn text;
BEGIN
    FOREACH fn IN ARRAY ARRAY['load_facts_add()', 'tqxload_packed_seconds(load_facts[])',
        'tqxload_count_rollups(load_facts[])', 'tqxload_recount_rollups()']
    LOOP
        EXECUTE pg_catalog.format('ALTER FUNCTION %s SET search_path = pg_catalog, %I, pg_temp',
                                  fn, pg_catalog.current_schema());
    END LOOP;
    FOR grantee IN
        SELECT DISTINCT CASE WHEN a.grantee = 0 THEN 'PUBLIC'
            ELSE pg_catalog.quote_ident(r.rolname) END
        FROM pg_catalog.pg_class c CROSS JOIN LATERAL pg_catalog.aclexplode(c.relacl) a
            LEFT JOIN pg_catalog.pg_roles r ON r.oid = a.grantee
        WHERE c.oid = 'load_facts'::regclass AND a.grantee <> c.relowner
            AND a.privilege_type = 'SELECT'
    LOOP
        EXECUTE 'GRANT SELECT ON slot_hours, load_quarters TO ' || grantee;
    END LOOP;
END
$$;

SELECT tqxload_recount_rollups();
ANALYZE load_facts, load_hours, slot_hours, load_quarters;
