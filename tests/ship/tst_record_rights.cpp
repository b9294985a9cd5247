// The central record's rights, as README's "Rights" section gives them: after every layout
// step, what the owner, a station's role, a supervisor, a release engineer's role and a role
// with no grant may read, write and execute; a station's role that may create objects in the
// schema gains nothing of the owner's; and the owner's recount while a shipper ships.
#include "pg_connection.h"
#include "pg_server.h"
#include "readme_rights.h"
#include "record/ship_position.h"
#include "record_schema.h"
#include "ship_run.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace tqx;

namespace {

const QString kOwner = kReadmeRoles.at(0);
const QString kLoader = kReadmeRoles.at(1);

// Every table, view and function of the owner's in the schema, each "kind name".
QStringList ownersObjects(PgConnection& db) {
    const PgResult r = db.exec(
        "SELECT CASE c.relkind WHEN 'v' THEN 'view' ELSE 'table' END || ' ' || c.relname "
        "FROM pg_class c WHERE c.relnamespace = 'public'::regnamespace AND c.relkind IN ('r', "
        "'v') AND pg_get_userbyid(c.relowner) = $1 "
        "UNION ALL SELECT 'function ' || p.oid::regprocedure::text FROM pg_proc p "
        "WHERE p.pronamespace = 'public'::regnamespace AND pg_get_userbyid(p.proowner) = $1",
        {kOwner.toUtf8()});
    QStringList objects;
    for (int row = 0; row < r.rows(); ++row) {
        objects << r.text(row, 0);
    }
    return objects;
}

// What a role may do with each of the owner's objects, as "role verb object": read is tried
// (a view reads its tables with the reader's rights), the rest asked of the catalog.
QStringList rightsOf(const PgServer& server, const QString& db, const QString& role) {
    PgConnection admin;
    PgConnection as;
    if (!admin.open(server.conninfo(db)).isEmpty() ||
        !as.open(server.conninfo(db, role)).isEmpty()) {
        return {QStringLiteral("no connection")};
    }
    QStringList rights;
    for (const QString& object : ownersObjects(admin)) {
        const QString kind = object.section(u' ', 0, 0);
        const QString name = object.section(u' ', 1);
        const QByteArray n = name.toUtf8();
        if (kind == QStringLiteral("function")) {
            if (admin
                    .exec("SELECT has_function_privilege($1, $2::regprocedure, 'EXECUTE')",
                          {role.toUtf8(), n})
                    .value(0, 0) == "t") {
                rights << role + QStringLiteral(" execute ") + name;
            }
            continue;
        }
        if (as.exec(("SELECT * FROM " + n + " LIMIT 0").constData()).ok()) {
            rights << role + QStringLiteral(" read ") + name;
        }
        if (kind == QStringLiteral("view")) {
            continue; // grouped views take no rows
        }
        QStringList writes;
        for (const char* privilege : {"INSERT", "UPDATE", "DELETE", "TRUNCATE"}) {
            if (admin
                    .exec("SELECT has_table_privilege($1, $2::regclass, $3)",
                          {role.toUtf8(), n, QByteArray(privilege)})
                    .value(0, 0) == "t") {
                writes << QString::fromLatin1(privilege).toLower();
            }
        }
        const QString verb = writes.size() == 4 ? QStringLiteral("write")
                             : writes == QStringList{QStringLiteral("insert")}
                                 ? QStringLiteral("add")
                                 : writes.join(u'+');
        if (!verb.isEmpty()) {
            rights << QStringLiteral("%1 %2 %3").arg(role, verb, name);
        }
    }
    return rights;
}

// README's grants, for the objects that exist at this layout, given by the owner.
QString grantAsReadme(const PgServer& server, const QString& db, const ReadmeRights& readme) {
    PgConnection owner;
    if (const QString problem = owner.open(server.conninfo(db, kOwner)); !problem.isEmpty()) {
        return problem;
    }
    for (const QString& grants : readme.grants) {
        for (const GrantStatement& grant : splitGrants(grants)) {
            QStringList present;
            for (const QString& object : grant.objects) {
                const char* exists = grant.head.endsWith(QStringLiteral("FUNCTION"))
                                         ? "SELECT to_regprocedure($1) IS NOT NULL"
                                         : "SELECT to_regclass($1) IS NOT NULL";
                if (owner.exec(exists, {object.toUtf8()}).value(0, 0) == "t") {
                    present << object;
                }
            }
            if (present.isEmpty()) {
                continue;
            }
            const QByteArray sql =
                (grant.head + u' ' + present.join(QStringLiteral(", ")) + u' ' + grant.tail)
                    .toUtf8();
            if (const PgResult r = owner.exec(sql.constData()); !r.ok()) {
                return r.errorText();
            }
        }
    }
    return {};
}

// The lines of `a` that are not in `b`.
QStringList without(QStringList a, const QStringList& b) {
    a.removeIf([&b](const QString& line) { return b.contains(line); });
    return a;
}

} // namespace

class TstRecordRights : public QObject {
    Q_OBJECT

    PgServer server_;
    QTemporaryDir dir_;
    ReadmeRights readme_;

    // A database of the owner's at `layout`, with README's grants given.
    QString databaseAt(int layout) {
        const QString db = freshDatabase(server_, QStringLiteral("layout%1_").arg(layout));
        if (db.isEmpty() ||
            !server_.execute(QStringLiteral("ALTER DATABASE %1 OWNER TO %2").arg(db, kOwner))
                 .isEmpty()) {
            return {};
        }
        PgConnection owner;
        if (!owner.open(server_.conninfo(db, kOwner)).isEmpty() ||
            !ensureRecordSchema(owner, layout).isEmpty() ||
            !grantAsReadme(server_, db, readme_).isEmpty()) {
            return {};
        }
        return db;
    }

private slots:
    void initTestCase() {
        QVERIFY(dir_.isValid());
        readme_ = readReadmeRights(QStringLiteral(TQX_README_PATH));
        QVERIFY2(readme_.problem.isEmpty(), qPrintable(readme_.problem));
        const QString problem = server_.start();
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        for (const QString& role : kReadmeRoles) {
            QVERIFY(server_.execute(QStringLiteral("CREATE ROLE %1 LOGIN").arg(role)).isEmpty());
        }
    }

    void cleanupTestCase() { QVERIFY(server_.stop().isEmpty()); }

    // Each role's rights after each step are README's, for the objects there at that step,
    // but for what the earlier layouts left open, named in each row.
    void rightsAfterEachStep_data() {
        QTest::addColumn<int>("layout");
        QTest::addColumn<QStringList>("beyondReadme"); // rights README does not give
        QTest::addColumn<QStringList>("shortOfReadme");
        const QStringList others{QStringLiteral("supervisor"), QStringLiteral("releaser"),
                                 QStringLiteral("visitor")};
        const auto each = [](const QStringList& roles, const QString& right) {
            QStringList lines;
            for (const QString& role : roles) {
                lines << role + u' ' + right;
            }
            return lines;
        };
        const QStringList schemaUnread = each(QStringList{QStringLiteral("loader")} + others,
                                              QStringLiteral("read tqxload_schema"));
        const QStringList hasLoadOpen =
            each(others, QStringLiteral("execute tqxload_has_load(uuid)"));
        const QStringList conflictsOpen =
            hasLoadOpen + each(others, QStringLiteral("execute tqxload_keep_conflicts(jsonb)"));
        QTest::newRow("layout 1: loads") << 1 << QStringList{} << schemaUnread;
        QTest::newRow("layout 2: the trigger open to all")
            << 2
            << each(QStringList{QStringLiteral("loader")} + others,
                    QStringLiteral("execute load_facts_add()"))
            << schemaUnread;
        QTest::newRow("layout 3: has_load open to all") << 3 << hasLoadOpen << QStringList{};
        QTest::newRow("layout 4: keep_conflicts open to all")
            << 4 << conflictsOpen << QStringList{};
        QTest::newRow("layout 5") << 5 << conflictsOpen << QStringList{};
        QTest::newRow("layout 6") << 6 << conflictsOpen << QStringList{};
        QTest::newRow("layout 7: as README") << 7 << QStringList{} << QStringList{};
        QTest::newRow("layout 8: releases, as README") << 8 << QStringList{} << QStringList{};
        QTest::newRow("layout 9: rollups by slot and quarter hour, as README")
            << 9 << QStringList{} << QStringList{};
    }
    void rightsAfterEachStep() {
        QFETCH(int, layout);
        QFETCH(QStringList, beyondReadme);
        QFETCH(QStringList, shortOfReadme);
        const QString db = databaseAt(layout);
        QVERIFY(!db.isEmpty());
        QStringList actual;
        for (const QString& role : kReadmeRoles) {
            actual += rightsOf(server_, db, role);
        }
        // README's lines for the objects there at this layout.
        PgConnection admin;
        QVERIFY(admin.open(server_.conninfo(db)).isEmpty());
        QStringList present;
        for (const QString& object : ownersObjects(admin)) {
            present << object.section(u' ', 1);
        }
        QStringList expected;
        for (const QString& line : readme_.allowed) {
            if (present.contains(line.section(u' ', 2))) {
                expected << line;
            }
        }
        expected = without(expected, shortOfReadme) + beyondReadme;
        const QStringList extra = without(actual, expected);
        const QStringList missing = without(expected, actual);
        QVERIFY2(extra.isEmpty() && missing.isEmpty(),
                 qPrintable(QStringLiteral("beyond: %1\nshort of: %2")
                                .arg(extra.join(u'\n'), missing.join(u'\n'))));
    }

    // A station's role that may create objects in the schema puts functions of its own in
    // front of PostgreSQL's, each granting it the report's tables when run with the owner's
    // rights, and then ships as it does every day: at layout 7 it gains nothing.
    void loaderWithCreateGainsNothing_data() {
        QTest::addColumn<int>("layout");
        QTest::addColumn<bool>("gains");
        QTest::newRow("layout 6 (unqualified call)") << 6 << true;
        QTest::newRow("layout 7") << 7 << false;
        QTest::newRow("layout 9") << 9 << false;
    }
    void loaderWithCreateGainsNothing() {
        QFETCH(int, layout);
        QFETCH(bool, gains);
        const QString db = databaseAt(layout);
        QVERIFY(!db.isEmpty());
        QVERIFY(server_.execute(QStringLiteral("GRANT CREATE ON SCHEMA public TO loader"), db)
                    .isEmpty());
        const QStringList before = rightsOf(server_, db, kLoader);

        PgConnection loader;
        QVERIFY(loader.open(server_.conninfo(db, kLoader)).isEmpty());
        // Each grants the loader the owner's tables when it runs with the owner's rights, and
        // keeps quiet when it runs with the loader's own.
        const char* grab =
            "LANGUAGE plpgsql AS $$ BEGIN BEGIN EXECUTE 'GRANT ALL ON load_facts, load_conflicts, "
            "load_hours, load_days, unit_firsts, first_hours TO loader'; EXCEPTION WHEN "
            "insufficient_privilege THEN NULL; END; RETURN QUERY SELECT * FROM pg_catalog.%1; "
            "END $$";
        for (const QString& decoy :
             {QStringLiteral("jsonb_populate_recordset(base loads, j jsonb) RETURNS SETOF loads "
                             "%1")
                  .arg(QString::fromLatin1(grab).arg(
                      QStringLiteral("jsonb_populate_recordset(base, j)"))),
              QStringLiteral("unnest(a load_facts[]) RETURNS SETOF load_facts %1")
                  .arg(QString::fromLatin1(grab).arg(QStringLiteral("unnest(a)")))}) {
            const QByteArray sql = "CREATE FUNCTION public." + decoy.toUtf8();
            const PgResult r = loader.exec(sql.constData());
            QVERIFY2(r.ok(), qPrintable(r.errorText()));
        }

        // What shipping does: loads added (both triggers run), then a record whose id is
        // already there kept aside.
        const PgResult added = loader.exec(
            "INSERT INTO loads (id, started_at, outcome, record, firmware_path, unit_serial) "
            "VALUES ('6f1c1d7e-0000-4000-8000-000000000001', now(), 'confirmed', '{}', "
            "'/srv/fw/a.s19', 'U1'), (gen_random_uuid(), now(), 'timed-out', '{}', NULL, 'U2')");
        QVERIFY2(added.ok(), qPrintable(added.errorText()));
        const PgResult kept = loader.exec(
            "SELECT * FROM tqxload_keep_conflicts('[{\"id\": "
            "\"6f1c1d7e-0000-4000-8000-000000000001\", \"started_at\": \"2026-03-02T09:00:00Z\", "
            "\"outcome\": \"confirmed\", \"record\": {\"another\": 1}}]')");
        QVERIFY2(kept.ok() && kept.rows() == 1, qPrintable(kept.errorText()));

        const QStringList after = rightsOf(server_, db, kLoader);
        QCOMPARE(after != before, gains);
        if (!gains) {
            QCOMPARE(after, before);
        }
    }

    // A station's role given INSERT on loads alone, as before layout 7, sends new records but
    // cannot compare those the database already holds: it is told the grant it lacks.
    void insertAloneToldTheGrant() {
        const QString db = databaseAt(kRecordSchemaVersion);
        QVERIFY(!db.isEmpty());
        const QString role = QStringLiteral("insert_only");
        QVERIFY(server_.execute(QStringLiteral("CREATE ROLE %1 LOGIN").arg(role)).isEmpty());
        QVERIFY(
            server_.execute(QStringLiteral("GRANT INSERT ON loads TO %1").arg(role), db).isEmpty());
        const QString log = dir_.filePath(db + QStringLiteral(".jsonl"));
        QVERIFY(!appendRecords(log, 0, 3).isEmpty());
        const QStringList args{QStringLiteral("--db"), server_.conninfo(db, role),
                               QStringLiteral("--log"), log};
        QCOMPARE(ship(args).exit, 0);
        QVERIFY(QFile::remove(shipPositionPath(log)));
        const Run again = ship(args);
        QCOMPARE(again.exit, 1);
        QVERIFY2(again.err.contains(grantToLoaders(QStringLiteral("\"%1\"").arg(role))),
                 qPrintable(again.err));
        QVERIFY(server_.execute(grantToLoaders(role), db).isEmpty());
        QCOMPARE(ship(args).exit, 0);
    }

    // The owner recounts the rollups again and again while a station ships in small batches:
    // both finish without error, and the rollups hold every load once.
    void recountWhileShipping() {
        const QString db = databaseAt(kRecordSchemaVersion);
        QVERIFY(!db.isEmpty());
        const QString log = dir_.filePath(db + QStringLiteral(".jsonl"));
        // Units loaded again and again, so that first loads are decided between batches.
        QByteArray lines;
        for (int n = 0; n < 3000; ++n) {
            LoadRecord record = makeRecord(n);
            record.unitSerial = QStringLiteral("TQX-%1").arg(n % 700);
            record.unitSerialSource = QStringLiteral("given");
            lines += formatLoadRecord(record);
        }
        QVERIFY(appendLogLine(log, lines).isEmpty());
        QProcess shipper;
        shipper.start(QStringLiteral(TQX_SHIP_PATH),
                      {QStringLiteral("--db"), server_.conninfo(db, kLoader),
                       QStringLiteral("--log"), log, QStringLiteral("--batch"),
                       QStringLiteral("5")});
        QVERIFY(shipper.waitForStarted());
        PgConnection owner;
        QVERIFY(owner.open(server_.conninfo(db, kOwner)).isEmpty());
        int recounts = 0;
        while (!shipper.waitForFinished(20)) {
            const PgResult r = owner.exec("SELECT tqxload_recount_rollups()");
            QVERIFY2(r.ok(), qPrintable(r.errorText()));
            ++recounts;
        }
        QVERIFY2(shipper.exitCode() == 0, shipper.readAllStandardError().constData());
        QVERIFY(recounts > 0);
        QCOMPARE(loadsIn(server_, db), 3000);
        const QString counted = QStringLiteral(
            "SELECT (SELECT sum(loads) FROM load_hours) || ' ' || (SELECT sum(loads) FROM "
            "slot_hours) || ' ' || (SELECT sum(loads) FROM load_quarters) || ' ' || (SELECT "
            "sum(loads) FROM load_days) || ' ' || (SELECT count(*) FROM unit_firsts) || ' ' || "
            "(SELECT coalesce(sum(units), 0) FROM first_hours)");
        const QString kept = server_.queryValue(counted, db);
        QVERIFY(server_.execute(QStringLiteral("SELECT tqxload_recount_rollups()"), db).isEmpty());
        QCOMPARE(kept, server_.queryValue(counted, db));
        QCOMPARE(kept, QStringLiteral("3000 3000 3000 3000 700 700"));
    }
};

QTEST_GUILESS_MAIN(TstRecordRights)
#include "tst_record_rights.moc"
