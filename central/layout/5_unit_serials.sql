-- Layout 5: a unit is known by its serial: its history is one index range, whichever station
-- loaded it. The report's copy carries the serial for the yield at a unit's first load. Records
-- shipped before this step keep their serial in record; it is taken from there.
ALTER TABLE loads ADD COLUMN IF NOT EXISTS unit_serial text;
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
$$;
