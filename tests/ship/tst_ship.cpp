// tqxload-ship against a PostgreSQL server of the test's own: every record arrives once,
// through outages, kills, refused rights and damaged lines.
#include "pg_server.h"
#include "record/load_log.h"
#include "record/ship_position.h"
#include "record_schema.h"
#include "ship_run.h"
#include "wait_for.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace tqx;

// Runs the shipper program as a separate process and judges it by exit code, printed text and the
// rows it leaves in the loads table. Qt Test calls initTestCase first, so one PostgreSQL server
// serves the whole run, and cleanupTestCase last. The tests that need a database create their own
// through newDatabase, write a log under dir_, ship it, then compare with countIn or allThere. The
// server is shared state: outageLosesNothing stops it and has to start it again for the tests that
// follow.
class TstShip : public QObject {
    Q_OBJECT

    PgServer server_;
    // One directory for the whole run. The shipper's saved position is found from the log's path,
    // so two tests using the same file name would inherit each other's position.
    QTemporaryDir dir_;
    // Counts up over the whole run and is not reset between tests or data rows, which keeps
    // database names distinct on the shared server.
    int databases_ = 0;

    // A fresh database for one test, and its name.
    QString newDatabase() {
        // Incremented before use, so the first name is t1. A failed CREATE uses up its number too.
        const QString name = QStringLiteral("t%1").arg(++databases_);
        const QString problem = server_.execute(QStringLiteral("CREATE DATABASE %1").arg(name));
        // An empty name stands for failure, so callers check it before building a connection
        // string from it.
        return problem.isEmpty() ? name : QString();
    }

    QString logPath(const QString& name) const { return dir_.filePath(name); }

    // Text that is not a number becomes 0, so a wait for a positive count goes on polling until
    // the server gives a real answer.
    int countIn(const QString& db) const {
        return server_.queryValue(QStringLiteral("SELECT count(*) FROM loads"), db).toInt();
    }

    // Every id, once: the key makes a duplicate impossible, so "all there" is the check.
    bool allThere(const QString& db, const QStringList& ids) const {
        const QString present =
            server_.queryValue(QStringLiteral("SELECT string_agg(id::text, ',') FROM loads"), db);
        // Over an empty table string_agg yields NULL, not a list. Skipping empty parts makes an
        // empty text count as no ids instead of one empty id.
        const QStringList list = present.split(u',', Qt::SkipEmptyParts);
        const QSet<QString> have(list.begin(), list.end());
        const QSet<QString> want(ids.begin(), ids.end());
        // The sets catch missing and foreign ids, the sizes catch repeats: a,a,b against a,b gives
        // equal sets but 3 ids against 2.
        return have == want && list.size() == ids.size();
    }

private slots:
    // A failure here keeps Qt Test from running the test functions, which could do nothing without
    // the directory and the server.
    void initTestCase() {
        QVERIFY(dir_.isValid());
        const QString problem = server_.start();
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
    }

    // Qt Test calls this after failed tests too, so the server is stopped either way, and trouble
    // in stopping it fails the run.
    void cleanupTestCase() {
        const QString problem = server_.stop();
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
    }

    // Sent once; a second run sends nothing again; each field lands in its column, and fields
    // this version does not know stay in the record.
    void shipsOnceWithColumns() {
        const QString db = newDatabase();
        QVERIFY(!db.isEmpty());
        const QString log = logPath(QStringLiteral("once.jsonl"));
        const QStringList ids = appendRecords(log, 0, 25);
        QVERIFY(!ids.isEmpty());
        QFile file(log);
        QVERIFY(file.open(QIODevice::Append));
        // Written as raw text so the line can carry future_field. The host bench9 is what the
        // query further down uses to pick this row out.
        file.write(
            R"({"id":"0b8f3a52-7c1d-4e6f-9a2b-3c4d5e6f7a8b","start":"2026-03-03T10:00:00.000Z","end":"2026-03-03T10:00:20.500Z","host":"bench9","user":"tech","slot":"S1","device":"/dev/ttyUSB9","usb":null,"firmware":{"path":"/fw.s19","size":10,"sha256":"ab","changed":true,"signature":{"key_id":"0123456789ABCDEF","trusted_comment":"rel 2"}},"baud":38400,"outcome":"interrupted","exit_code":null,"signal":9,"seconds":20.5,"bytes_sent":5,"lines_sent":1,"message":"m","trace":"","device_text":"TQX520 v1.000","future_field":[1,2]})"
            "\n");
        // Closing flushes QFile's buffer. Without it the shipper, a separate process, could find
        // the last line missing or cut.
        file.close();

        // 25 generated records and the handwritten one make the 26 expected here.
        const Run first =
            ship({QStringLiteral("--db"), server_.conninfo(db), QStringLiteral("--log"), log});
        QVERIFY2(first.exit == 0, qPrintable(first.err + first.out));
        QVERIFY2(first.out.contains(QStringLiteral("26 records sent")), qPrintable(first.out));
        QVERIFY(allThere(
            db, ids + QStringList{QStringLiteral("0b8f3a52-7c1d-4e6f-9a2b-3c4d5e6f7a8b")}));

        // The table alone could not show a resend, since the key would keep the count at 26. The
        // printed number is what proves that the second run started after the saved position.
        const Run again = ship({QStringLiteral("--db"), server_.conninfo(db),
                                QStringLiteral("--log"), log, QStringLiteral("--once")});
        QCOMPARE(again.exit, 0);
        QVERIFY2(again.out.contains(QStringLiteral("0 records sent")), qPrintable(again.out));
        QCOMPARE(countIn(db), 26);

        // concat_ws leaves out NULLs, so exit_code is turned into the word null to keep its place
        // in the row. AT TIME ZONE 'UTC' makes the times independent of the session's zone, and
        // ->>1 counts from zero, so [1,2] gives 2.
        const QString row = server_.queryValue(
            QStringLiteral("SELECT concat_ws('|', started_at AT TIME ZONE 'UTC', ended_at AT TIME "
                           "ZONE 'UTC', host, "
                           "user_name, slot, firmware_changed::text, "
                           "firmware_signature->>'key_id', baud, outcome, "
                           "coalesce(exit_code::text, 'null'), signal, seconds, device_text, "
                           "record->'future_field'->>1) FROM loads WHERE host = 'bench9'"),
            db);
        QCOMPARE(row,
                 QStringLiteral("2026-03-03 10:00:00|2026-03-03 10:00:20.5|bench9|tech|S1|true|"
                                "0123456789ABCDEF|38400|interrupted|null|9|20.5|TQX520 v1.000|2"));
        // The handwritten record has a null usb, so the nested USB data is checked on a generated
        // one, the fourth.
        const QString usb = server_.queryValue(
            QStringLiteral("SELECT usb->>'serial_number' FROM loads WHERE id = '%1'")
                .arg(ids.at(3)),
            db);
        QCOMPARE(usb, QStringLiteral("A10K3"));
    }

    // Text arrives as the log holds it: escapes, quotes and non-ASCII, in the columns and in
    // the record; a NUL the database cannot store becomes U+FFFD in both.
    void textArrivesAsWritten() {
        const QString db = newDatabase();
        QVERIFY(!db.isEmpty());
        const QString log = logPath(QStringLiteral("text.jsonl"));
        // n must be a single digit: it completes both the id's last group and the seconds of the
        // start time. The two texts go in unchanged, so they have to be valid inside a JSON string
        // already.
        const auto line = [](int n, const QByteArray& message, const QByteArray& deviceText) {
            return "{\"id\":\"0b8f3a52-7c1d-4e6f-9a2b-3c4d5e6f7a8" + QByteArray::number(n) +
                   "\",\"start\":\"2026-03-03T10:00:0" + QByteArray::number(n) +
                   ".000Z\",\"host\":\"h\",\"outcome\":\"device-error\",\"message\":\"" + message +
                   "\",\"device_text\":\"" + deviceText + "\"}\n";
        };
        QVERIFY(appendLogLine(log, line(1, R"(say \"error \\ 42\")", "caf\xc3\xa9")).isEmpty());
        QVERIFY(appendLogLine(log, line(2, R"(bell\u0007 and \u00e9)", R"(A\u0000B)")).isEmpty());
        const Run run =
            ship({QStringLiteral("--db"), server_.conninfo(db), QStringLiteral("--log"), log});
        QVERIFY2(run.exit == 0, qPrintable(run.err + run.out));
        QCOMPARE(countIn(db), 2);
        const QString rows = server_.queryValue(
            QStringLiteral("SELECT string_agg(concat_ws('|', message, record->>'message', "
                           "device_text, record->>'device_text'), '#' ORDER BY started_at) "
                           "FROM loads"),
            db);
        QCOMPARE(rows, QStringLiteral("say \"error \\ 42\"|say \"error \\ 42\"|caf\u00e9|caf\u00e9#"
                                      "bell\u0007 and \u00e9|bell\u0007 and \u00e9|"
                                      "A\uFFFDB|A\uFFFDB"));
    }

    // The database goes away while loads go on, and comes back: every record arrives once,
    // and the outage is told once.
    void outageLosesNothing() {
        const QString db = newDatabase();
        QVERIFY(!db.isEmpty());
        const QString log = logPath(QStringLiteral("outage.jsonl"));
        QStringList ids = appendRecords(log, 0, 10);
        QProcess follower;
        // Started directly as a QProcess because it has to keep running while the test stops and
        // restarts the server.
        follower.start(QStringLiteral(TQX_SHIP_PATH),
                       {QStringLiteral("--db"), server_.conninfo(db), QStringLiteral("--log"), log,
                        QStringLiteral("--follow")});
        QVERIFY(follower.waitForStarted());
        // The first ten rows prove that the follower is connected and working. Stopping the server
        // earlier would test a failed start instead of an outage.
        QVERIFY2(waitFor([&] { return countIn(db) == 10; }, 30000),
                 qPrintable(follower.readAllStandardError()));

        QVERIFY(server_.stop().isEmpty());
        // Records are added at two moments of the outage, so the follower has to pick up lines
        // that appear between its retries as well.
        ids += appendRecords(log, 10, 5);
        QTest::qWait(1500);
        ids += appendRecords(log, 15, 5);
        QTest::qWait(4000); // several retries
        QVERIFY(server_.start().isEmpty());
        // The result is kept and checked later, so that the follower is ended and its error output
        // collected first; a failure can then show that output. 10, 5 and 5 records make 20.
        const bool arrived = waitFor([&] { return countIn(db) == 20; }, 60000);
        follower.terminate();
        QVERIFY(follower.waitForFinished(10000));
        const QString err = QString::fromLocal8Bit(follower.readAllStandardError());
        QVERIFY2(arrived, qPrintable(err));
        QVERIFY(allThere(db, ids));
        QCOMPARE(follower.exitCode(), 0);
        // Several retries have failed by now, so exactly one message shows that they are not each
        // reported.
        QCOMPARE(err.count(QStringLiteral("cannot be reached")), 1);
        QVERIFY2(err.contains(QStringLiteral("sending again")), qPrintable(err));
    }

    // SIGTERM while the server's backend is frozen mid-statement: the shipper ends promptly
    // instead of waiting for an answer that does not come, and nothing is lost.
    void terminatedWhileServerFrozen() {
        const QString db = newDatabase();
        QVERIFY(!db.isEmpty());
        const QString log = logPath(QStringLiteral("frozen.jsonl"));
        QStringList ids = appendRecords(log, 0, 5);
        QProcess follower;
        follower.start(QStringLiteral(TQX_SHIP_PATH),
                       {QStringLiteral("--db"), server_.conninfo(db), QStringLiteral("--log"), log,
                        QStringLiteral("--follow")});
        QVERIFY(follower.waitForStarted());
        // The rows show that a session is open, so there is a backend to look for.
        QVERIFY(waitFor([&] { return countIn(db) == 5; }, 30000));
        // The application name tells the shipper's session from the test's own queries on the same
        // database. No match converts to 0, and the check that follows matters: kill() with pid 0
        // would signal the test's whole process group.
        const qint64 backend =
            server_
                .queryValue(QStringLiteral("SELECT pid FROM pg_stat_activity WHERE datname = "
                                           "'%1' AND application_name = 'tqxload-ship'")
                                .arg(db))
                .toLongLong();
        QVERIFY(backend > 0);
        // Only this one backend stops. Its connection stays open, so the shipper meets silence
        // rather than an error.
        QVERIFY(::kill(pid_t(backend), SIGSTOP) == 0);
        // A failed check returns from the function early; the guard still wakes the backend, which
        // could not act on a server shutdown while stopped.
        const auto thaw = qScopeGuard([backend] { ::kill(pid_t(backend), SIGCONT); });
        ids += appendRecords(log, 5, 5);
        QTest::qWait(1500); // the batch is sent and waits for its answer
        QElapsedTimer took;
        took.start();
        follower.terminate();
        const bool ended = follower.waitForFinished(5000);
        // Taken before the forced kill below, so it measures only how long the shipper took to
        // react to SIGTERM.
        const qint64 ms = took.elapsed();
        if (!ended) {
            follower.kill();
            follower.waitForFinished();
        }
        QVERIFY2(ended && ms < 2000, qPrintable(QStringLiteral("ended after %1 ms").arg(ms)));
        // Being ended by the signal itself would count as a crash, so this demands that the
        // shipper handles SIGTERM and exits on its own.
        QCOMPARE(follower.exitStatus(), QProcess::NormalExit);
        ::kill(pid_t(backend), SIGCONT);
        // The thawed backend may or may not have stored the batch it was given. Either way this
        // run has to end with ten ids, each there once.
        const Run rest =
            ship({QStringLiteral("--db"), server_.conninfo(db), QStringLiteral("--log"), log});
        QVERIFY2(rest.exit == 0, qPrintable(rest.err));
        QVERIFY(allThere(db, ids));
    }

    // Two shippers on one log: the second --once leaves it to the first, and says so. A login
    // the server refuses is told as that, not as a server out of reach.
    void secondShipperAndRefusedLogin() {
        const QString db = newDatabase();
        QVERIFY(!db.isEmpty());
        const QString log = logPath(QStringLiteral("second.jsonl"));
        QVERIFY(!appendRecords(log, 0, 3).isEmpty());
        // The test plays the first shipper by holding the lock file that sits beside the saved
        // position.
        QFile lock(shipPositionPath(log) + QStringLiteral(".lock"));
        QVERIFY(lock.open(QIODevice::ReadWrite));
        // flock() belongs to the open file, so the shipper's own open of the same path conflicts
        // with this one until lock is closed.
        QVERIFY(::flock(lock.handle(), LOCK_EX) == 0);
        const Run second =
            ship({QStringLiteral("--db"), server_.conninfo(db), QStringLiteral("--log"), log});
        QCOMPARE(second.exit, 0);
        QVERIFY2(second.out.contains(QStringLiteral("another shipper")), qPrintable(second.out));
        QCOMPARE(countIn(db), 0);
        lock.close();

        // No test creates the role nobody_here, so the server answers but turns the login down.
        const Run refused = ship({QStringLiteral("--check"), QStringLiteral("--db"),
                                  server_.conninfo(db, QStringLiteral("nobody_here"))});
        QCOMPARE(refused.exit, 1);
        QVERIFY2(refused.err.contains(QStringLiteral("the database refuses the login")),
                 qPrintable(refused.err));
    }

    // SIGTERM while connecting to a server that takes the connection and never answers.
    void terminatedWhileConnecting() {
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        QVERIFY(listener >= 0);
        const auto closeListener = qScopeGuard([listener] { ::close(listener); });
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The port is still 0 from the zeroed structure, so the kernel picks a free one and no
        // fixed port can clash.
        QVERIFY(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
        // accept() is not called: the kernel completes connections into the backlog by itself, so
        // the client is connected but gets no reply.
        QVERIFY(::listen(listener, 4) == 0);
        // Reads back the port the kernel chose, which the connection string below needs.
        QVERIFY(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0);
        const QString log = logPath(QStringLiteral("silent.jsonl"));
        QVERIFY(!appendRecords(log, 0, 2).isEmpty());
        QProcess follower;
        // connect_timeout is far longer than the test waits, so an ending within the limit comes
        // from SIGTERM and not from the client giving up.
        follower.start(QStringLiteral(TQX_SHIP_PATH),
                       {QStringLiteral("--db"),
                        QStringLiteral("host=127.0.0.1 port=%1 dbname=x user=y sslmode=disable "
                                       "connect_timeout=60")
                            .arg(ntohs(address.sin_port)),
                        QStringLiteral("--log"), log, QStringLiteral("--follow")});
        QVERIFY(follower.waitForStarted());
        QTest::qWait(1500); // connected, waiting for the server's first word
        QElapsedTimer took;
        took.start();
        follower.terminate();
        const bool ended = follower.waitForFinished(5000);
        const qint64 ms = took.elapsed();
        if (!ended) {
            follower.kill();
            follower.waitForFinished();
        }
        QVERIFY2(ended && ms < 2000, qPrintable(QStringLiteral("ended after %1 ms").arg(ms)));
    }

    // Killed at random moments: the database never lacks a record before the saved position,
    // never holds more than one batch past it, and the last run completes the set.
    void killedMidBatch() {
        const QString db = newDatabase();
        QVERIFY(!db.isEmpty());
        const QString log = logPath(QStringLiteral("kill.jsonl"));
        // At 250 records a batch this is 80 batches, enough work for a kill to land in the middle.
        const QStringList ids = appendRecords(log, 0, 20000);
        QVERIFY(!ids.isEmpty());
        constexpr int kBatch = 250;
        const QStringList args{QStringLiteral("--db"),    server_.conninfo(db),
                               QStringLiteral("--log"),   log,
                               QStringLiteral("--batch"), QString::number(kBatch)};
        int killed = 0;
        for (int round = 0; round < 6; ++round) {
            QProcess p;
            p.start(QStringLiteral(TQX_SHIP_PATH), args);
            QVERIFY(p.waitForStarted());
            // bounded(400) gives 0 to 399, so each kill comes after 200 to 599 ms.
            QTest::qWait(200 + QRandomGenerator::global()->bounded(400));
            // A shipper that has finished has process id 0 in QProcess, and kill() with 0 would
            // hit the test's own process group.
            if (p.state() == QProcess::Running) {
                ::kill(pid_t(p.processId()), SIGKILL);
                ++killed;
            }
            // The process must be gone before position and table are read, or they could change
            // between the two readings.
            p.waitForFinished();
            ShipPosition position;
            // Must succeed after each kill, whether it came before the first save or during one.
            QVERIFY(readShipPosition(shipPositionPath(log), position).isEmpty());
            const int inDb = countIn(db);
            QVERIFY2(inDb >= position.lines && inDb <= position.lines + kBatch,
                     qPrintable(QStringLiteral("%1 in the database, position at line %2")
                                    .arg(inDb)
                                    .arg(position.lines)));
        }
        // Without a single kill the rounds above would have shown nothing, so that counts as a
        // failure.
        QVERIFY2(killed > 0,
                 "the shipper finished before any kill; the log is too small for this machine");
        // Resumes from the last saved position and may resend a batch the table already holds; the
        // id check shows that this leaves no gap and no duplicate.
        const Run last = ship(args);
        QVERIFY2(last.exit == 0, qPrintable(last.err + last.out));
        QVERIFY(allThere(db, ids));
    }

    // Roles without the rights: a clear message with the grant to paste, records kept and sent
    // once rights are given. A station's grant is all a station's role needs.
    void missingRights_data() {
        // tablesFirst says whether the tables exist before the limited role tries to send;
        // firstGrant is the insufficient right it then gets.
        QTest::addColumn<bool>("tablesFirst");
        QTest::addColumn<QString>("firstGrant");
        QTest::addColumn<QString>("expected");
        QTest::newRow("select only") << true << QStringLiteral("SELECT ON loads")
                                     << QStringLiteral("GRANT INSERT ON loads TO");
        // The report's copy is the trigger's to write: a right on it sends nothing.
        QTest::newRow("the report's copy only") << true << QStringLiteral("INSERT ON load_facts")
                                                << QStringLiteral("GRANT INSERT ON loads TO");
        // The grant is empty because there is no table yet to give a right on.
        QTest::newRow("no tables, may not create")
            << false << QString() << QStringLiteral("may not create them");
    }
    void missingRights() {
        QFETCH(bool, tablesFirst);
        QFETCH(QString, firstGrant);
        QFETCH(QString, expected);
        const QString db = newDatabase();
        QVERIFY(!db.isEmpty());
        // Roles belong to the whole server, not to one database, so the database name is built in
        // to keep each data row's role distinct.
        const QString role = QStringLiteral("reader_%1").arg(db);
        QVERIFY(server_.execute(QStringLiteral("CREATE ROLE %1 LOGIN").arg(role)).isEmpty());
        // Where the server lets every role create tables in public by default, the role would
        // simply make its own tables and the refusal would not occur.
        QVERIFY(server_.execute(QStringLiteral("REVOKE CREATE ON SCHEMA public FROM PUBLIC"), db)
                    .isEmpty());
        const QString log = logPath(QStringLiteral("rights-%1.jsonl").arg(db));
        const QStringList ids = appendRecords(log, 0, 5);
        if (tablesFirst) {
            // A check under the default login creates the tables, which the GRANT below needs.
            QCOMPARE(ship({QStringLiteral("--check"), QStringLiteral("--db"), server_.conninfo(db)})
                         .exit,
                     0);
            QVERIFY(server_.execute(QStringLiteral("GRANT %1 TO %2").arg(firstGrant, role), db)
                        .isEmpty());
        }
        const Run refused = ship(
            {QStringLiteral("--db"), server_.conninfo(db, role), QStringLiteral("--log"), log});
        QCOMPARE(refused.exit, 1);
        QVERIFY2(refused.err.contains(expected), qPrintable(refused.err));
        QVERIFY2(refused.out.contains(QStringLiteral("5 records wait")), qPrintable(refused.out));
        ShipPosition position;
        QVERIFY(readShipPosition(shipPositionPath(log), position).isEmpty());
        // Nothing was stored, so the position has to stay at the start; any advance would lose
        // records once the rights are given.
        QCOMPARE(position.offset, 0);
        // In the other case there is no loads table to count.
        if (tablesFirst) {
            QCOMPARE(countIn(db), 0);
        }
        // The check, which is given no log, has to report the same missing right as a sending run.
        const Run checked =
            ship({QStringLiteral("--check"), QStringLiteral("--db"), server_.conninfo(db, role)});
        QCOMPARE(checked.exit, 1);
        QVERIFY2(checked.err.contains(expected), qPrintable(checked.err));

        // The default login makes the tables now, so that the grant has something to apply to.
        if (!tablesFirst) {
            QCOMPARE(ship({QStringLiteral("--check"), QStringLiteral("--db"), server_.conninfo(db)})
                         .exit,
                     0);
        }
        QVERIFY(server_.execute(grantToLoaders(role), db).isEmpty());
        // Same role and same log as the refused run; only the grant has changed, so the five
        // waiting records must now go through.
        const Run allowed = ship(
            {QStringLiteral("--db"), server_.conninfo(db, role), QStringLiteral("--log"), log});
        QVERIFY2(allowed.exit == 0, qPrintable(allowed.err));
        QVERIFY(allThere(db, ids));
    }

    // Lines that are not records are skipped, each named; a record glued to the remains of
    // one cut short is kept; everything else is sent.
    void damagedLines() {
        const QString db = newDatabase();
        QVERIFY(!db.isEmpty());
        const QString log = logPath(QStringLiteral("damaged.jsonl"));
        QStringList ids = appendRecords(log, 0, 2);
        const LoadRecord glued = makeRecord(50);
        QVERIFY(appendLogLine(log, "{\"id\":\"not finished\n").isEmpty());
        // Valid JSON but not an object, unlike the line before, which does not parse at all.
        QVERIFY(appendLogLine(log, "[1,2,3]\n").isEmpty());
        // An object with a well-formed id, refused only because its start is not a time.
        QVERIFY(appendLogLine(log, "{\"id\":\"5d2f8c1e-0a4b-4c3d-8e9f-1a2b3c4d5e6f\",\"start\":"
                                   "\"yesterday\",\"outcome\":\"confirmed\"}\n")
                    .isEmpty());
        QVERIFY(
            appendLogLine(log, "{\"id\":\"7e1f0a2b-3c4d-4e5f-8a9b-0c1d2e3f4a5b\",\"host\":\"cut" +
                                   formatLoadRecord(glued))
                .isEmpty());
        ids << glued.id;
        ids += appendRecords(log, 2, 2);

        const Run run =
            ship({QStringLiteral("--db"), server_.conninfo(db), QStringLiteral("--log"), log});
        // Skipped lines do not make the run a failure: the exit code stays 0.
        QVERIFY2(run.exit == 0, qPrintable(run.err));
        QVERIFY2(allThere(db, ids), qPrintable(run.err + run.out));
        for (const char* expected :
             {"line 3: skipped, not a JSON record", "line 4: skipped, not a JSON object",
              "line 5: skipped, no valid start time", "line 6: the first"}) {
            QVERIFY2(run.err.contains(QLatin1String(expected)), qPrintable(run.err));
        }
        QVERIFY2(run.out.contains(QStringLiteral("3 lines skipped")), qPrintable(run.out));
    }

    // A log replaced by a new one (rotated, or restored from elsewhere) is sent from its start.
    void replacedLog() {
        const QString db = newDatabase();
        QVERIFY(!db.isEmpty());
        const QString log = logPath(QStringLiteral("rotated.jsonl"));
        QStringList ids = appendRecords(log, 0, 4);
        QCOMPARE(
            ship({QStringLiteral("--db"), server_.conninfo(db), QStringLiteral("--log"), log}).exit,
            0);
        // Only the log is removed. The saved position stays and now describes a file that is gone.
        QVERIFY(QFile::remove(log));
        // Creates a new file under the old path, with fewer records than the saved position has
        // passed. Resuming from that position would miss both.
        ids += appendRecords(log, 100, 2);
        const Run run =
            ship({QStringLiteral("--db"), server_.conninfo(db), QStringLiteral("--log"), log});
        QCOMPARE(run.exit, 0);
        QVERIFY2(run.err.contains(QStringLiteral("not the log sent before")), qPrintable(run.err));
        // The four rows of the old log stay and the two new ones join them, so six ids are
        // expected.
        QVERIFY(allThere(db, ids));
    }
};

// Sets up a QCoreApplication, so the tests run without a display but still have the event handling
// that QProcess and qWait use.
QTEST_GUILESS_MAIN(TstShip)
#include "tst_ship.moc"
