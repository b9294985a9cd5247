-- Layout 3: a station's password may add loads and nothing else: the report's copy is written
-- by the trigger with its owner's rights, never by the loaders, and earlier grants that let
-- them write it are taken back. The database gets an identity of its own, so that a shipper
-- can tell a replaced one; shippers read it, and whether a record is there, without reading
-- loads. A load carries the station's name, which is what the report groups by.
ALTER TABLE loads ADD COLUMN station text;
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
$$;
