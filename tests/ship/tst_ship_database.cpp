// The central database as a factory runs it: a station's role that can add loads and change
// no figure, and a database restored from a backup or replaced, refilled from the log.
#include "pg_connection.h"
#include "pg_server.h"
#include "record/ship_position.h"
#include "record_schema.h"
#include "ship_run.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace tqx;

namespace {

// What the report counts, against what loads holds: "loads/confirmed".
QString figures(const PgServer& server, const QString& db, const char* table) {
    return server.queryValue(
        QStringLiteral("SELECT count(*) || '/' || count(*) FILTER (WHERE outcome = 'confirmed') "
                       "FROM %1")
            .arg(QLatin1String(table)),
        db);
}

} // namespace

class TstShipDatabase : public QObject {
    Q_OBJECT

    PgServer server_;
    QTemporaryDir dir_;

    Run shipAs(const QString& db, const QString& role, const QString& log) {
        return ship(
            {QStringLiteral("--db"), server_.conninfo(db, role), QStringLiteral("--log"), log});
    }

private slots:
    void initTestCase() {
        QVERIFY(dir_.isValid());
        const QString problem = server_.start();
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
    }

    void cleanupTestCase() { QVERIFY(server_.stop().isEmpty()); }

    // A role with the one grant the help gives stations sends records, and whatever else it
    // tries, the report's figures stay those of the loads.
    void loadersCannotMoveFigures_data() {
        QTest::addColumn<QString>("attempt");
        QTest::addColumn<bool>("refused");
        QTest::newRow("add confirmed loads to the report's copy")
            << QStringLiteral("INSERT INTO load_facts (started_at, firmware, outcome) SELECT "
                              "now(), 'x', 'confirmed' FROM generate_series(1, 1000)")
            << true;
        QTest::newRow("turn failures into confirmed")
            << QStringLiteral("UPDATE load_facts SET outcome = 'confirmed'") << true;
        QTest::newRow("remove the failures")
            << QStringLiteral("DELETE FROM load_facts WHERE outcome <> 'confirmed'") << true;
        QTest::newRow("empty the report's copy") << QStringLiteral("TRUNCATE load_facts") << true;
        // The trigger writes the real copy, not a table of the caller's in front of it.
        QTest::newRow("shadow the copy with a temporary table")
            << QStringLiteral("CREATE TEMP TABLE load_facts (started_at timestamptz, host text, "
                              "slot text, firmware text, outcome text, seconds float8, failure "
                              "text, station text); INSERT INTO loads (id, started_at, outcome, "
                              "record) VALUES (gen_random_uuid(), now(), 'timed-out', '{}')")
            << false;
    }
    void loadersCannotMoveFigures() {
        QFETCH(QString, attempt);
        QFETCH(bool, refused);
        const QString db = freshDatabase(server_, QStringLiteral("rights"));
        QVERIFY(!db.isEmpty());
        // A name that must be quoted to be pasted: the advice quotes it.
        const QString role = QStringLiteral("bench-%1").arg(db);
        QVERIFY(server_.execute(QStringLiteral("CREATE ROLE \"%1\" LOGIN").arg(role)).isEmpty());
        QCOMPARE(
            ship({QStringLiteral("--check"), QStringLiteral("--db"), server_.conninfo(db)}).exit,
            0);
        QVERIFY(server_.execute(grantToLoaders(QStringLiteral("\"%1\"").arg(role)), db).isEmpty());
        const Run checked =
            ship({QStringLiteral("--check"), QStringLiteral("--db"), server_.conninfo(db, role)});
        QVERIFY2(checked.exit == 0, qPrintable(checked.err));
        for (const QString& told :
             {QStringLiteral("Role \"%1\" may send records").arg(role),
              QStringLiteral("GRANT SELECT ON loads, load_facts, load_conflicts, load_hours, "
                             "slot_hours, load_quarters, load_days, unit_firsts, first_hours, "
                             "releases, recalls TO \"%1\";")
                  .arg(role)}) {
            QVERIFY2(checked.out.contains(told), qPrintable(checked.out));
        }

        const QString log = dir_.filePath(db + QStringLiteral(".jsonl"));
        QVERIFY(!appendRecords(log, 0, 14).isEmpty());
        const Run sent = shipAs(db, role, log);
        QVERIFY2(sent.exit == 0, qPrintable(sent.err));
        QCOMPARE(figures(server_, db, "loads"), QStringLiteral("14/12"));

        PgConnection loader;
        QVERIFY(loader.open(server_.conninfo(db, role)).isEmpty());
        const QByteArray sql = attempt.toUtf8();
        const PgResult r = loader.execScript(sql.constData());
        QCOMPARE(r.ok(), !refused);
        if (refused) {
            QCOMPARE(r.sqlState(), QByteArray("42501"));
        }
        QCOMPARE(figures(server_, db, "load_facts"), figures(server_, db, "loads"));
    }

    // Two loads given one id: the second is kept aside and told, once however often the log
    // is sent again; the same record sent twice is no conflict.
    void conflictingIdKeptAside() {
        const QString db = freshDatabase(server_, QStringLiteral("conflict"));
        QVERIFY(!db.isEmpty());
        const QString role = QStringLiteral("loader_%1").arg(db);
        QVERIFY(server_.execute(QStringLiteral("CREATE ROLE %1 LOGIN").arg(role)).isEmpty());
        QCOMPARE(
            ship({QStringLiteral("--check"), QStringLiteral("--db"), server_.conninfo(db)}).exit,
            0);
        QVERIFY(server_.execute(grantToLoaders(role), db).isEmpty());
        const QString log = dir_.filePath(db + QStringLiteral(".jsonl"));
        const QStringList ids = appendRecords(log, 0, 5);
        QVERIFY(!ids.isEmpty());
        QCOMPARE(shipAs(db, role, log).exit, 0);

        LoadRecord twin = makeRecord(7);
        twin.id = ids.at(2);
        QByteArray again = formatLoadRecord(twin);
        QFile first(log);
        QVERIFY(first.open(QIODevice::ReadOnly));
        again += first.readLine(); // the first record, sent once more as it was
        first.close();
        QVERIFY(appendLogLine(log, again).isEmpty());
        const Run run = shipAs(db, role, log);
        QVERIFY2(run.exit == 0, qPrintable(run.err));
        QCOMPARE(run.err.count(QStringLiteral("kept in its table load_conflicts")), 1);
        QVERIFY2(run.err.contains(ids.at(2)), qPrintable(run.err));
        QVERIFY2(run.out.contains(QStringLiteral("1 kept aside as conflicting")),
                 qPrintable(run.out));

        QVERIFY(QFile::remove(shipPositionPath(log)));
        QCOMPARE(shipAs(db, role, log).exit, 0);
        QCOMPARE(
            server_.queryValue(QStringLiteral("SELECT count(*) || ' ' || min(record->>'outcome') "
                                              "|| ' ' || min(id::text) FROM load_conflicts"),
                               db),
            QStringLiteral("1 timed-out %1").arg(ids.at(2)));
        QCOMPARE(loadsIn(server_, db), 5);

        // The report counts them apart from the loads.
        QProcess report;
        report.start(QStringLiteral(TQX_REPORT_PATH),
                     {QStringLiteral("--db"), server_.conninfo(db), QStringLiteral("--json")});
        QVERIFY(report.waitForFinished(60000));
        const QJsonObject figures =
            QJsonDocument::fromJson(report.readAllStandardOutput()).object();
        QCOMPARE(figures.value("conflicts").toInteger(-1), 1);
        QCOMPARE(figures.value("totals").toObject().value("loads").toInteger(), 5);
    }

    // A database set up by the previous layout, where the stations were granted the report's
    // copy: the upgrade takes that right back.
    void upgradeTakesBackWritesToTheCopy() {
        const QString db = freshDatabase(server_, QStringLiteral("upgrade"));
        QVERIFY(!db.isEmpty());
        QVERIFY(server_.execute(QStringLiteral("CREATE ROLE loader_%1 LOGIN").arg(db)).isEmpty());
        QCOMPARE(
            ship({QStringLiteral("--check"), QStringLiteral("--db"), server_.conninfo(db)}).exit,
            0);
        const QString back = kDropRollups + QStringLiteral(
            "DROP FUNCTION tqxload_keep_conflicts(jsonb); DROP TABLE load_conflicts; "
            "DROP VIEW yield_per_day, yield_per_slot, yield_per_firmware, failures_per_outcome, "
            "failure_messages; "
            "DROP FUNCTION tqxload_has_load(uuid); DROP TABLE tqxload_identity; "
            "ALTER TABLE load_facts DROP COLUMN station; ALTER TABLE loads DROP COLUMN station; "
            "CREATE OR REPLACE FUNCTION load_facts_add() RETURNS trigger LANGUAGE plpgsql "
            "SECURITY INVOKER AS $$ BEGIN INSERT INTO load_facts SELECT started_at, host, slot, "
            "'fw', outcome, seconds, failure FROM added_loads; RETURN NULL; END $$; "
            "ALTER FUNCTION load_facts_add() RESET search_path; "
            "REVOKE SELECT ON tqxload_schema FROM PUBLIC; UPDATE tqxload_schema SET version = 2; "
            "GRANT INSERT, SELECT ON loads, load_facts TO loader_%1; "
            "GRANT SELECT ON tqxload_schema TO loader_%1");
        QVERIFY(server_.execute(back.arg(db), db).isEmpty());
        const auto forge = [&] {
            PgConnection loader;
            if (!loader.open(server_.conninfo(db, QStringLiteral("loader_") + db)).isEmpty()) {
                return QByteArray("no connection");
            }
            const PgResult r = loader.exec(
                "INSERT INTO load_facts (started_at, firmware, outcome) VALUES (now(), 'x', "
                "'confirmed')");
            return r.ok() ? QByteArray("done") : r.sqlState();
        };
        QCOMPARE(forge(), QByteArray("done"));
        // The report, run before the owner's upgrade, says what to do.
        QProcess report;
        report.start(QStringLiteral(TQX_REPORT_PATH),
                     {QStringLiteral("--db"), server_.conninfo(db), QStringLiteral("--json")});
        QVERIFY(report.waitForFinished(60000));
        QCOMPARE(report.exitCode(), 1);
        const QString told = QString::fromLocal8Bit(report.readAllStandardError());
        QVERIFY2(told.contains(QStringLiteral("run tqxload-ship --check once")), qPrintable(told));

        QCOMPARE(
            ship({QStringLiteral("--check"), QStringLiteral("--db"), server_.conninfo(db)}).exit,
            0);
        QCOMPARE(forge(), QByteArray("42501"));

        // Granted again by hand, with rights on the conflicts and a rollup: the role's own check
        // says what it could do, and how to undo it.
        QVERIFY(server_
                    .execute(QStringLiteral("GRANT INSERT ON load_facts TO loader_%1; GRANT DELETE "
                                            "ON load_conflicts TO loader_%1; GRANT TRUNCATE ON "
                                            "unit_firsts TO loader_%1")
                                 .arg(db),
                             db)
                    .isEmpty());
        const Run warned = ship({QStringLiteral("--check"), QStringLiteral("--db"),
                                 server_.conninfo(db, QStringLiteral("loader_") + db)});
        QVERIFY2(warned.out.contains(QStringLiteral("may write the report's tables")) &&
                     warned.out.contains(QStringLiteral("REVOKE INSERT, UPDATE, DELETE, TRUNCATE "
                                                        "ON load_facts, load_conflicts, "
                                                        "unit_firsts FROM \"loader_%1\";")
                                             .arg(db)),
                 qPrintable(warned.out + warned.err));
    }

    // A unit's serial lands in its own column, found through its index, and in the report's
    // copy; a database of the layout before serials takes those already shipped from the
    // record, and its copy keeps being written with the owner's rights alone.
    void unitSerialShippedToItsColumn() {
        const QString db = freshDatabase(server_, QStringLiteral("serial"));
        QVERIFY(!db.isEmpty());
        const QString log = dir_.filePath(db + QStringLiteral(".jsonl"));
        const auto appendUnits = [&log](int first, int count) {
            QByteArray lines;
            for (int n = first; n < first + count; ++n) {
                LoadRecord r = makeRecord(n);
                if (n % 2 == 0) { // every other unit known by its serial, loaded at two stations
                    r.unitSerial = QStringLiteral("TQX-%1").arg(n / 4);
                    r.unitSerialSource = QStringLiteral("scan");
                    r.station = n % 4 == 0 ? QStringLiteral("Line 1") : QStringLiteral("Line 2");
                }
                lines += formatLoadRecord(r);
            }
            return appendLogLine(log, lines);
        };
        QVERIFY(appendUnits(0, 8).isEmpty());
        const Run first =
            ship({QStringLiteral("--db"), server_.conninfo(db), QStringLiteral("--log"), log});
        QVERIFY2(first.exit == 0, qPrintable(first.err));
        const QString perUnit = QStringLiteral(
            "SELECT string_agg(unit_serial || ':' || count, ',' ORDER BY unit_serial) FROM "
            "(SELECT unit_serial, count(*) FROM %1 WHERE unit_serial IS NOT NULL "
            "GROUP BY unit_serial) u");
        QCOMPARE(server_.queryValue(perUnit.arg("loads"), db), QStringLiteral("TQX-0:2,TQX-1:2"));
        QCOMPARE(server_.queryValue(perUnit.arg("load_facts"), db),
                 QStringLiteral("TQX-0:2,TQX-1:2"));
        QCOMPARE(server_.queryValue(QStringLiteral("SELECT count(*) FROM loads WHERE "
                                                   "unit_serial_source = 'scan'"),
                                    db),
                 QStringLiteral("4"));
        const QString plan = server_.queryValue(
            QStringLiteral("SET enable_seqscan = off; EXPLAIN SELECT started_at FROM loads "
                           "WHERE unit_serial = 'TQX-1' ORDER BY started_at"),
            db);
        QVERIFY2(plan.contains(QStringLiteral("loads_unit_serial_started_at")), qPrintable(plan));

        // Back to the layout before serials, the rows already shipped keeping theirs in record.
        const QString back = kDropRollups + QStringLiteral(
            "DROP INDEX loads_unit_serial_started_at; "
            "ALTER TABLE loads DROP COLUMN unit_serial, DROP COLUMN unit_serial_source; "
            "ALTER TABLE load_facts DROP COLUMN unit_serial; "
            "CREATE OR REPLACE FUNCTION load_facts_add() RETURNS trigger LANGUAGE plpgsql "
            "SECURITY DEFINER AS $$ BEGIN INSERT INTO load_facts (started_at, host, slot, "
            "firmware, outcome, seconds, failure, station) SELECT started_at, host, slot, 'fw', "
            "outcome, seconds, failure, station FROM added_loads; RETURN NULL; END $$; "
            "UPDATE tqxload_schema SET version = 4");
        QVERIFY(server_.execute(back, db).isEmpty());
        QVERIFY(server_.execute(QStringLiteral("CREATE ROLE loader_%1 LOGIN").arg(db)).isEmpty());
        const Run upgraded =
            ship({QStringLiteral("--check"), QStringLiteral("--db"), server_.conninfo(db)});
        QVERIFY2(upgraded.exit == 0, qPrintable(upgraded.err));
        QCOMPARE(server_.queryValue(perUnit.arg("loads"), db), QStringLiteral("TQX-0:2,TQX-1:2"));
        QCOMPARE(server_.queryValue(perUnit.arg("load_facts"), db),
                 QStringLiteral("TQX-0:2,TQX-1:2"));
        QCOMPARE(server_.queryValue(QStringLiteral("SELECT prosecdef::text || ' ' || "
                                                   "array_to_string(proconfig, ',') FROM pg_proc "
                                                   "WHERE proname = 'load_facts_add'"),
                                    db),
                 QStringLiteral("true search_path=pg_catalog, public, pg_temp"));

        // A station's role, with a station's grant alone, adds units to both.
        QVERIFY(server_.execute(grantToLoaders(QStringLiteral("loader_") + db), db).isEmpty());
        QVERIFY(appendUnits(8, 4).isEmpty());
        const Run more = shipAs(db, QStringLiteral("loader_") + db, log);
        QVERIFY2(more.exit == 0, qPrintable(more.err));
        QCOMPARE(server_.queryValue(perUnit.arg("load_facts"), db),
                 QStringLiteral("TQX-0:2,TQX-1:2,TQX-2:2"));

        // The unit's history, the same from the database and from the log.
        const auto history = [](const QStringList& source) {
            QProcess report;
            report.start(QStringLiteral(TQX_REPORT_PATH),
                         source + QStringList{"--unit", "TQX-0", "--json"});
            report.waitForFinished(60000);
            const QByteArray out = report.readAllStandardOutput();
            if (report.exitCode() != 0) {
                qWarning("%s", report.readAllStandardError().constData());
            }
            return QJsonDocument::fromJson(out).object();
        };
        const QJsonObject fromDb = history({QStringLiteral("--db"), server_.conninfo(db)});
        const QJsonArray loads = fromDb.value("loads").toArray();
        QCOMPARE(loads.size(), 2);
        const QJsonObject firstLoad = loads.at(0).toObject();
        QCOMPARE(firstLoad.value("start").toString(), QStringLiteral("2026-03-02T09:00:00.000Z"));
        QCOMPARE(firstLoad.value("station").toString(), QStringLiteral("Line 1"));
        QCOMPARE(firstLoad.value("slot").toString(), QStringLiteral("Bench A"));
        QCOMPARE(firstLoad.value("firmware").toString(), QStringLiteral("tqx520.s19 aaaaaaaaaaaa"));
        QCOMPARE(firstLoad.value("outcome").toString(), QStringLiteral("timed-out"));
        QCOMPARE(firstLoad.value("message").toString(),
                 QStringLiteral("Timed out - please see Help"));
        QCOMPARE(loads.at(1).toObject().value("station").toString(), QStringLiteral("Line 2"));
        QCOMPARE(loads.at(1).toObject().value("outcome").toString(), QStringLiteral("confirmed"));
        QCOMPARE(history({QStringLiteral("--log"), log}).value("loads").toArray(), loads);

        // First-pass yield: TQX-0 failed its first load, TQX-1 and TQX-2 passed theirs; loads
        // without a serial stay out of it.
        const auto figures = [](const QStringList& args) {
            QProcess report;
            report.start(QStringLiteral(TQX_REPORT_PATH), args);
            report.waitForFinished(60000);
            return report.readAllStandardOutput();
        };
        const QJsonObject firstPass{{"units", 3}, {"confirmed_first", 2}, {"percent", 66.7}};
        for (const QStringList& source :
             {QStringList{"--db", server_.conninfo(db)}, QStringList{"--log", log}}) {
            const QJsonObject json =
                QJsonDocument::fromJson(figures(source + QStringList{"--json"})).object();
            QCOMPARE(json.value("first_pass").toObject(), firstPass);
        }
        const QByteArray text = figures({"--log", log});
        QVERIFY2(text.contains("First-pass yield: 66.7% (2 of 3 units confirmed at their first "
                               "load)"),
                 text.constData());
    }

    // Shipped, then the database is restored from a dump taken before the last records, or
    // replaced by an empty one: the next run notices, says so once, and refills it, whatever
    // the last line sent (one whose id the dump holds proves nothing). The same database
    // under another connection string is the same.
    void databaseRefilled_data() {
        QTest::addColumn<QString>("what");
        QTest::addColumn<QString>("tail"); // what the log ends with when last shipped
        QTest::addColumn<QString>("told");
        const QString lacks = QStringLiteral("lacks records sent to it before");
        QTest::newRow("restored from an earlier dump")
            << QStringLiteral("restore") << QString() << lacks;
        QTest::newRow("restored, repeated id last")
            << QStringLiteral("restore") << QStringLiteral("repeat") << lacks;
        QTest::newRow("restored, conflicting record last")
            << QStringLiteral("restore") << QStringLiteral("conflict") << lacks;
        QTest::newRow("restored, rotated to an empty log")
            << QStringLiteral("restore") << QStringLiteral("rotate") << lacks;
        QTest::newRow("replaced by a new one")
            << QStringLiteral("replace") << QString()
            << QStringLiteral("is not the one this log was sent to");
        QTest::newRow("the same one by another name")
            << QStringLiteral("alias") << QString() << QString();
        QTest::newRow("a position written before databases had an identity")
            << QStringLiteral("old position") << QString()
            << QStringLiteral("written by an older tqxload");
    }
    void databaseRefilled() {
        QFETCH(QString, what);
        QFETCH(QString, tail);
        QFETCH(QString, told);
        const QString db = freshDatabase(server_, QStringLiteral("restore"));
        QVERIFY(!db.isEmpty());
        const QString log = dir_.filePath(db + QStringLiteral(".jsonl"));
        QStringList ids = appendRecords(log, 0, 100);
        const QStringList args{QStringLiteral("--db"), server_.conninfo(db),
                               QStringLiteral("--log"), log};
        QCOMPARE(ship(args).exit, 0);
        const QString dump = db + QStringLiteral(".dump");
        QVERIFY(server_.dump(db, dump).isEmpty());
        ids += appendRecords(log, 100, 50);
        if (tail == u"repeat") {
            // The first line once more, as a log pasted after itself ends.
            QFile read(log);
            QVERIFY(read.open(QIODevice::ReadOnly));
            QVERIFY(appendLogLine(log, read.readLine()).isEmpty());
        } else if (tail == u"conflict") {
            // Another load under the first one's id: kept aside, and its id is in loads.
            LoadRecord other = makeRecord(150);
            other.id = ids.constFirst();
            QVERIFY(appendLogLine(log, formatLoadRecord(other)).isEmpty());
        }
        QCOMPARE(ship(args).exit, 0);
        if (tail == u"rotate") {
            QVERIFY(QFile::rename(log, log + QStringLiteral(".1")));
            QFile empty(log);
            QVERIFY(empty.open(QIODevice::WriteOnly));
            empty.close();
            QCOMPARE(ship(args).exit, 0);
        }
        QCOMPARE(loadsIn(server_, db), 150);

        QStringList again = args;
        if (what == u"old position") {
            ShipPosition position;
            QVERIFY(readShipPosition(shipPositionPath(log), position).isEmpty());
            position.database = server_.socketFolder() + u'/' + db;
            position.lastId.clear();
            position.recentIds.clear();
            position.insertedIds.clear();
            QVERIFY(writeShipPosition(shipPositionPath(log), position).isEmpty());
        } else if (what == u"alias") {
            again[1] = QStringLiteral("postgresql:///%1?host=%2&user=postgres")
                           .arg(db, server_.socketFolder());
        } else {
            QVERIFY(server_.execute(QStringLiteral("DROP DATABASE %1").arg(db)).isEmpty());
            QVERIFY(server_.execute(QStringLiteral("CREATE DATABASE %1").arg(db)).isEmpty());
            if (what == u"restore") {
                QVERIFY(server_.restore(db, dump).isEmpty());
                QCOMPARE(loadsIn(server_, db), 100);
            }
        }
        const Run run = ship(again);
        QVERIFY2(run.exit == 0, qPrintable(run.err));
        QVERIFY(allThere(server_, db, ids));
        if (told.isEmpty()) {
            QVERIFY2(run.out.contains(QStringLiteral(": 0 records sent;")), qPrintable(run.out));
            QVERIFY2(!run.err.contains(QStringLiteral("beginning")), qPrintable(run.err));
        } else {
            QCOMPARE(run.err.count(told), 1);
            QCOMPARE(run.err.count(QStringLiteral("again from its beginning")), 1);
        }
        QCOMPARE(figures(server_, db, "load_facts"), figures(server_, db, "loads"));
    }
};

QTEST_GUILESS_MAIN(TstShipDatabase)
#include "tst_ship_database.moc"
