-- Layout 2: the report reads a narrow copy of what it counts, a tenth of the table's width; a
-- statement trigger keeps it, for every row that is really added, in the same transaction.
-- The firmware is named as the report names it: file name and the start of its hash.
CREATE TABLE load_facts (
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
ANALYZE load_facts;
