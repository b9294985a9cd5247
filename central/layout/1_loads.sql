-- Layout 1: loads, one row per load with a column per record field and the whole record as
-- jsonb, so that fields added later are never lost. The report counts failures by message from
-- the last index alone (an index-only scan); the shipper keeps the text the indexes hold short
-- enough for an index entry.
CREATE TABLE loads (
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
    WHERE outcome <> 'confirmed';
