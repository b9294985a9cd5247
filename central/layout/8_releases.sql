-- Layout 8: the releases a release engineer published, and the ones recalled. A published
-- release is never changed: only the owner may update or delete a row. The stations only read
-- them, and trust nothing here without their own keys' verdict on the bytes and signature.
--
-- Who published or recalled, and when, is the server's word, not the client's; and a release
-- number only grows for a product, which holds under publishers racing each other because the
-- check runs under a lock that only the owner's rights can take. Each publish and recall is
-- told on channel tqxload_releases (JSON), so that a station listening hears it at once.

CREATE TABLE releases (
    product text NOT NULL CHECK (product ~ '^[A-Za-z0-9._-]{1,64}$'),
    number bigint NOT NULL CHECK (number BETWEEN 1 AND 9007199254740991),
    version text NOT NULL,
    expires date NOT NULL,
    firmware bytea NOT NULL,
    signature text NOT NULL,
    key_id text NOT NULL,
    sha256 text NOT NULL,
    published_at timestamptz NOT NULL DEFAULT now(),
    published_by text NOT NULL DEFAULT current_user,
    PRIMARY KEY (product, number)
);

CREATE TABLE recalls (
    product text NOT NULL,
    number bigint NOT NULL,
    reason text NOT NULL CHECK (reason <> ''),
    recalled_at timestamptz NOT NULL DEFAULT now(),
    recalled_by text NOT NULL DEFAULT current_user,
    PRIMARY KEY (product, number),
    FOREIGN KEY (product, number) REFERENCES releases
);

CREATE FUNCTION tqxload_release_published() RETURNS trigger LANGUAGE plpgsql SECURITY DEFINER
AS $$
BEGIN
    LOCK TABLE releases IN SHARE ROW EXCLUSIVE MODE;
    IF EXISTS (SELECT 1 FROM releases WHERE product = NEW.product AND number >= NEW.number) THEN
        RAISE EXCEPTION 'release % of % is not above the highest published', NEW.number,
            NEW.product USING ERRCODE = 'unique_violation';
    END IF;
    NEW.published_at := pg_catalog.now();
    NEW.published_by := pg_catalog."session_user"();
    PERFORM pg_catalog.pg_notify('tqxload_releases', pg_catalog.json_build_object(
        'event', 'published', 'product', NEW.product, 'number', NEW.number,
        'version', NEW.version)::text);
    RETURN NEW;
END
$$;

CREATE FUNCTION tqxload_release_recalled() RETURNS trigger LANGUAGE plpgsql SECURITY DEFINER
AS $$
BEGIN
    NEW.recalled_at := pg_catalog.now();
    NEW.recalled_by := pg_catalog."session_user"();
    PERFORM pg_catalog.pg_notify('tqxload_releases', pg_catalog.json_build_object(
        'event', 'recalled', 'product', NEW.product, 'number', NEW.number)::text);
    RETURN NEW;
END
$$;

CREATE TRIGGER releases_published BEFORE INSERT ON releases
    FOR EACH ROW EXECUTE FUNCTION tqxload_release_published();
CREATE TRIGGER recalls_recalled BEFORE INSERT ON recalls
    FOR EACH ROW EXECUTE FUNCTION tqxload_release_recalled();

REVOKE ALL ON FUNCTION tqxload_release_published(), tqxload_release_recalled() FROM PUBLIC;

-- Roles already at work keep working after the upgrade: those that add loads (stations) and
-- those that read the report (supervisors) read releases and recalls.
DO $$
DECLARE
    grantee text;
    fn text;
BEGIN
    FOREACH fn IN ARRAY ARRAY['tqxload_release_published()', 'tqxload_release_recalled()']
    LOOP
        EXECUTE pg_catalog.format('ALTER FUNCTION %s SET search_path = pg_catalog, %I, pg_temp',
                                  fn, pg_catalog.current_schema());
    END LOOP;
    FOR grantee IN
        SELECT DISTINCT CASE WHEN a.grantee = 0 THEN 'PUBLIC'
            ELSE pg_catalog.quote_ident(r.rolname) END
        FROM pg_catalog.pg_class c CROSS JOIN LATERAL pg_catalog.aclexplode(c.relacl) a
            LEFT JOIN pg_catalog.pg_roles r ON r.oid = a.grantee
        WHERE a.grantee <> c.relowner
            AND ((c.oid = 'loads'::regclass AND a.privilege_type = 'INSERT')
                OR (c.oid = 'load_facts'::regclass AND a.privilege_type = 'SELECT'))
    LOOP
        EXECUTE 'GRANT SELECT ON releases, recalls TO ' || grantee;
    END LOOP;
END
$$;
