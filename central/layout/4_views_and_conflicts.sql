-- Layout 4: views for the factory's own dashboards, counting what the report counts: days in
-- the connection's time zone (SET TIME ZONE), times of confirmed loads interpolated as the
-- report does. They read load_facts with the reader's own rights, so exactly the roles that may
-- read the report may read them, whatever grants come later.
-- A record whose id the database already holds with other contents is kept aside, not dropped:
-- the loaders add to it only through the function, which adds nothing else and keeps each such
-- record once however often it is sent.
CREATE VIEW yield_per_day WITH (security_invoker = true) AS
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
$$;
