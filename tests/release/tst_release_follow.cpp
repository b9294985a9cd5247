// Releases from publish to recall: tqxload-release against a PostgreSQL server of the test's
// own, and a follower (a copy of tqxload-cli with a state folder of its own) loading into the
// device simulator. Keys and signatures are minisign's. Nothing refused reaches the device.
#include "file_bytes.h"
#include "pg_connection.h"
#include "pg_server.h"
#include "record_schema.h"
#include "release_cache.h"
#include "ship_run.h"
#include "signing_fixture.h"
#include "sim_process.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <libpq-fe.h>
#include <memory>

using namespace tqx;

namespace {

// When the program did not start, or was killed for taking too long, out and err stay empty. After
// a crash exit is -1 too, but what the program had written by then is kept.
struct ProgramRun {
    int exit = -1; // -1: crashed or killed
    QByteArray out;
    QByteArray err;
};

// Runs the program to its end and collects both streams. Standard input is the null device, so a
// program that reads it meets the end of input at once instead of waiting. After 60 seconds the
// process is killed, and the second wait reaps it before QProcess is destroyed.
ProgramRun runProgram(const QString& program, const QStringList& args) {
    QProcess process;
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(program, args);
    ProgramRun run;
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished();
        return run;
    }
    run.exit = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

// A follower's run: what it said, what the device saw, and the record it appended.
struct Follow {
    // Stays at exit -1 when the simulator did not start, so both verifyRefused and verifyLoaded
    // fail on it at their first check.
    ProgramRun run;
    QJsonObject device;
    QJsonObject record;
};

} // namespace

// Qt Test runs the slots in the order declared, and they share one server, one database and one
// station folder, so each builds on what earlier ones left. initTestCase publishes releases 41 and
// 42 of TQX520; the follower test recalls both and publishes 43. Tests that need a fresh history
// use a product name of their own, such as AWAY or TOLD. A new test that publishes for TQX520, or
// is put between others, can change the numbers that later ones expect.
class TstReleaseFollow : public QObject {
    Q_OBJECT

    PgServer server_;
    // Holds the keys, signed files, settings, log and the station folder with the follower's copy;
    // all of it goes when the test object is destroyed.
    QTemporaryDir dir_;
    minisign_tool::SigningFixture signing_;
    QString releaser_; // conninfo of each role
    QString loader_;
    QString db_;
    QString cli_; // the follower: a copy, so that its state folder is this test's
    // Numbers the firmware files (fw1.s19, fw2.s19 and so on), so that a later signing never
    // overwrites an earlier file or the .minisig beside it.
    int files_ = 0;

    // Firmware signed with the trusted comment given; its path.
    QString signedFirmware(const QString& comment, QStringView signer = u"release") {
        // The firmware bytes are the same sample every time, so two files differ only in their
        // trusted comment and signing key. An empty path means that signing failed. Needs
        // signing_.setUp() to have run.
        const QString fw = dir_.filePath(QStringLiteral("fw%1.s19").arg(++files_));
        return signing_.writeSigned(fw,
                                    readFile(QStringLiteral(TQX_TEST_DATA "/sample-firmware.s19")),
                                    signer, comment)
                   ? fw
                   : QString();
    }

    // libpq takes a host that starts with a slash as the folder of a Unix socket. No test creates
    // this folder, so the connection fails on the spot, without a name lookup or a network
    // timeout.
    QString awayDb() const {
        return QStringLiteral("host=%1 dbname=tqxload user=loader")
            .arg(dir_.filePath(QStringLiteral("no-server")));
    }

    // Runs as the releaser role, whose conninfo goes ahead of the arguments given. A run as
    // another role has to call runProgram itself, as checkTellsTheRole does.
    ProgramRun releaseTool(const QStringList& args) {
        return runProgram(QStringLiteral(TQX_RELEASE_PATH),
                          QStringList{QStringLiteral("--db"), releaser_} + args);
    }

    // Only the release key is named as trusted, so a file signed with the "other" key is refused
    // here.
    ProgramRun publish(const QString& file) {
        return releaseTool({QStringLiteral("--trusted-key"), signing_.release.publicKeyFile,
                            QStringLiteral("publish"), file});
    }

    // One unit at the station: starts a fresh simulator, runs the follower against it, then
    // gathers the device's report and the run's record. An empty conninfo means the loader role on
    // the test's server. What the follower remembers between calls lies in its station folder, not
    // here.
    Follow follow(const QString& product, const QString& conninfo = {}) {
        Follow f;
        SimProcess sim;
        const QString device = sim.start({QStringLiteral("--timeout"), QStringLiteral("20")});
        if (device.isEmpty()) {
            qWarning() << sim.readStandardError();
            return f;
        }
        const QString log = dir_.filePath(QStringLiteral("loads.jsonl"));
        // With the old log gone, the last line read below can only come from this run. If the run
        // writes none, the record is an empty object.
        QFile::remove(log);
        f.run = runProgram(cli_, {QStringLiteral("--settings"), dir_.filePath("empty.ini"),
                                  QStringLiteral("--device"), device, QStringLiteral("--log"), log,
                                  QStringLiteral("--trusted-key"), signing_.release.publicKeyFile,
                                  QStringLiteral("--release"), product, QStringLiteral("--db"),
                                  conninfo.isEmpty() ? loader_ : conninfo});
        // After a load the simulator is given up to 10 seconds to finish by itself. After a failed
        // run it may still be waiting for a load that will not come, so it is told to stop.
        if (f.run.exit == 0) {
            sim.waitForFinished(10000);
        } else {
            sim.terminate();
        }
        f.device = sim.report();
        // Trimming drops the final newline; without it the split would end in an empty piece, and
        // that would be parsed as the record.
        const QList<QByteArray> lines = readFile(log).trimmed().split('\n');
        f.record = QJsonDocument::fromJson(lines.last()).object();
        return f;
    }

    // A refused follower: exit 3, told, the port never opened, and its record says so with no
    // release in it.
    static void verifyRefused(const Follow& f, const QString& told) {
        // A failed check returns from this helper, not from the test that called it: the test is
        // marked failed, and by default its next lines still run. The same holds for verifyLoaded.
        QCOMPARE(f.run.exit, 3);
        QVERIFY2(QString::fromUtf8(f.run.err).contains(told), f.run.err.constData());
        // The default of -1 keeps a missing count from passing as zero, so an absent report is a
        // failure and not proof that nothing was received.
        QCOMPARE(f.device.value("received_count").toInt(-1), 0);
        QCOMPARE(f.record.value("outcome").toString(), QStringLiteral("file-problem"));
        QVERIFY(!f.record.value("release").isObject());
    }

    static void verifyLoaded(const Follow& f, qint64 number, const QString& version) {
        QVERIFY2(f.run.exit == 0, f.run.err.constData());
        QCOMPARE(f.device.value("outcome").toString(), QStringLiteral("acknowledged"));
        // A record without a release gives an empty object here, whose number reads as 0 and
        // version as empty, so the comparisons below fail.
        const QJsonObject release = f.record.value("release").toObject();
        QCOMPARE(release.value("number").toInteger(), number);
        QCOMPARE(release.value("version").toString(), version);
    }

private slots:
    void initTestCase() {
        QVERIFY(dir_.isValid());
        const QString noKeys = signing_.setUp(dir_.path());
        QVERIFY2(noKeys.isEmpty(), qPrintable(noKeys));
        QVERIFY(writeFile(dir_.filePath("empty.ini"), {}));

        const QString problem = server_.start();
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        // The roles have to exist before the database can be given to its owner and before the
        // grants below can name them.
        for (const char* role : {"tqxload_owner", "releaser", "loader"}) {
            QVERIFY(server_.execute(QStringLiteral("CREATE ROLE %1 LOGIN").arg(role)).isEmpty());
        }
        db_ = freshDatabase(server_, QStringLiteral("releases"));
        QVERIFY(!db_.isEmpty());
        QVERIFY(server_.execute(QStringLiteral("ALTER DATABASE %1 OWNER TO tqxload_owner").arg(db_))
                    .isEmpty());
        // The schema is created and the grants are given over the owner's connection, so the
        // tables belong to tqxload_owner, and releaser and loader have only what the grant scripts
        // hand them.
        PgConnection owner;
        QVERIFY(owner.open(server_.conninfo(db_, QStringLiteral("tqxload_owner"))).isEmpty());
        QVERIFY(ensureRecordSchema(owner).isEmpty());
        QVERIFY(owner.execScript(grantToReleaser(QStringLiteral("releaser")).toUtf8().constData())
                    .ok());
        QVERIFY(
            owner.execScript(grantToLoaders(QStringLiteral("loader")).toUtf8().constData()).ok());
        releaser_ = server_.conninfo(db_, QStringLiteral("releaser"));
        loader_ = server_.conninfo(db_, QStringLiteral("loader"));

        QVERIFY(QDir(dir_.path()).mkdir(QStringLiteral("station")));
        // The tests find what the follower keeps beside this copy, under station/releases; running
        // the built program in place would share that folder with other uses of it.
        cli_ = dir_.filePath(QStringLiteral("station/tqxload-cli"));
        QVERIFY(QFile::copy(QStringLiteral(TQX_CLI_PATH), cli_));

        // In rising order, since a number not above the highest is refused. 42 becomes the current
        // release, and 41 is the older one that comes forward once 42 is recalled.
        for (const char* comment :
             {"product=TQX520 release=41 version=2.10.3 expires=2099-06-30",
              "product=TQX520 release=42 version=2.11.0 expires=2099-06-30"}) {
            const ProgramRun published = publish(signedFirmware(QString::fromLatin1(comment)));
            QVERIFY2(published.exit == 0, published.err.constData());
        }
    }

    void cleanupTestCase() { QVERIFY(server_.stop().isEmpty()); }

    // What a load would refuse, and a number not above the highest, never reach the database.
    void publishRefused_data() {
        QTest::addColumn<QString>("comment");
        QTest::addColumn<bool>("otherKey");
        QTest::addColumn<bool>("byteChanged");
        QTest::addColumn<QString>("told"); // "<other>": the other key's id
        // 50 is above 42, so in the rows that use these words the number cannot be the reason for
        // the refusal.
        const QString r50 = QStringLiteral("product=TQX520 release=50 version=3.0 "
                                           "expires=2099-06-30");
        QTest::newRow("expired") << QStringLiteral("product=TQX520 release=50 version=3.0 "
                                                   "expires=2020-01-01")
                                 << false << false << QStringLiteral("expired on 2020-01-01");
        QTest::newRow("another key") << r50 << true << false << QStringLiteral("<other>");
        QTest::newRow("a byte changed after signing")
            << r50 << false << true << QStringLiteral("does not match");
        QTest::newRow("no release words")
            << QStringLiteral("tqx520 v3.0") << false << false << QStringLiteral("is signed, but");
        QTest::newRow("40 after 42")
            << QStringLiteral("product=TQX520 release=40 version=2.9 "
                              "expires=2099-06-30")
            << false << false << QStringLiteral("not above release 42, the highest");
        // The version is new and only the number repeats, so the refusal rests on the number.
        QTest::newRow("42 again") << QStringLiteral("product=TQX520 release=42 version=2.11.1 "
                                                    "expires=2099-06-30")
                                  << false << false << QStringLiteral("published already");
    }
    void publishRefused() {
        QFETCH(QString, comment);
        QFETCH(bool, otherKey);
        QFETCH(bool, byteChanged);
        QFETCH(QString, told);
        // Puts the key's id in place of "<other>", as the message is expected to name the key that
        // signed the file.
        told = signing_.withKeyIds(told);
        const QString fw = signedFirmware(comment, otherKey ? u"other" : u"release");
        QVERIFY(!fw.isEmpty());
        if (byteChanged) {
            QByteArray bytes = readFile(fw);
            // Overwrites the last byte but one after signing; the length and the .minisig stay as
            // they were.
            bytes[bytes.size() - 2] = '\n';
            QVERIFY(writeFile(fw, bytes));
        }
        // The list covers every product and is sorted, so the two readings compare as plain text.
        // It should be "41,42" before and after; a stored release 50 would make it "41,42,50".
        const QString before = server_.queryValue(
            QStringLiteral("SELECT string_agg(number::text, ',' ORDER BY number) FROM releases"),
            db_);
        const ProgramRun run = publish(fw);
        QCOMPARE(run.exit, 3);
        QVERIFY2(QString::fromUtf8(run.err).contains(told), run.err.constData());
        QCOMPARE(server_.queryValue(QStringLiteral("SELECT string_agg(number::text, ',' ORDER BY "
                                                   "number) FROM releases"),
                                    db_),
                 before);
    }

    // The table itself keeps numbers growing, whoever writes it.
    void tableKeepsNumbersAndNames_data() {
        QTest::addColumn<QString>("product");
        QTest::addColumn<int>("number");
        QTest::addColumn<QByteArray>("state"); // SQLSTATE; empty: stored
        // 23505 is PostgreSQL's unique_violation. The table answers with it for 40, which is
        // merely below the highest, as well as for 42, which is stored already.
        QTest::newRow("below the highest") << "TQX520" << 40 << QByteArray("23505");
        QTest::newRow("the highest again") << "TQX520" << 42 << QByteArray("23505");
        QTest::newRow("a new product, its publisher named falsely")
            << "FORGED" << 1 << QByteArray();
    }
    // The table itself keeps numbers growing, whoever writes it, and names the publisher
    // whatever the row said.
    void tableKeepsNumbersAndNames() {
        QFETCH(QString, product);
        QFETCH(int, number);
        QFETCH(QByteArray, state);
        PgConnection releaser;
        QVERIFY(releaser.open(releaser_).isEmpty());
        // Copies the row of release 42 under the product and number given, going past
        // tqxload-release. The source is picked by number alone, so a second product with a
        // release 42 would make this insert two rows.
        const PgResult r = releaser.exec(
            "INSERT INTO releases (product, number, version, expires, firmware, signature, "
            "key_id, sha256, published_by) SELECT $1, $2, version, expires, firmware, "
            "signature, key_id, sha256, 'someone else' FROM releases WHERE number = 42",
            {product.toUtf8(), QByteArray::number(number)});
        QCOMPARE(r.sqlState(), state);
        // Counts over the whole table, which works because every row up to this test was inserted
        // as releaser. Rows that a later test stores by hand do not come through that role.
        QCOMPARE(server_.queryValue(QStringLiteral("SELECT count(*) FROM releases WHERE "
                                                   "published_by <> 'releaser'"),
                                    db_),
                 QStringLiteral("0"));
    }

    // The follower loads the current release; a recall takes it away, and the older release
    // then offered is a rollback; a new release is loaded at the next unit.
    void followerTakesTheCurrentAndNeverGoesBack() {
        // Besides proving the load, this leaves 42 in the follower's state as the highest release
        // loaded, which the rollback check below depends on.
        verifyLoaded(follow(QStringLiteral("TQX520")), 42, QStringLiteral("2.11.0"));

        const ProgramRun recalled =
            releaseTool({QStringLiteral("recall"), QStringLiteral("TQX520"), QStringLiteral("42"),
                         QStringLiteral("--reason"), QStringLiteral("boots only once on rev C")});
        QVERIFY2(recalled.exit == 0, recalled.err.constData());
        const ProgramRun listed = releaseTool({QStringLiteral("list")});
        QCOMPARE(listed.exit, 0);
        QVERIFY2(listed.out.contains("release 42") && listed.out.contains("recalled") &&
                     listed.out.contains("by releaser: boots only once on rev C") &&
                     listed.out.contains("current"),
                 listed.out.constData());

        // With 42 recalled the database offers 41, but this station has loaded 42 already. 41 is
        // below that, so it is refused, and the message also gives the reason for the recall.
        const Follow rollback = follow(QStringLiteral("TQX520"));
        verifyRefused(rollback, QStringLiteral("release 41 of TQX520 is older than release 42"));
        QVERIFY2(rollback.run.err.contains("Release 42 of TQX520 was recalled (boots only once "
                                           "on rev C)"),
                 rollback.run.err.constData());

        // Takes away the last release on offer. The follower then has nothing to compare, and its
        // message names the recall of 42, the highest, not that of 41.
        QCOMPARE(
            releaseTool({QStringLiteral("recall"), QStringLiteral("TQX520"), QStringLiteral("41"),
                         QStringLiteral("--reason"), QStringLiteral("same fault")})
                .exit,
            0);
        verifyRefused(
            follow(QStringLiteral("TQX520")),
            QStringLiteral("Release 42 of TQX520 was recalled (boots only once on rev C): "
                           "publish a new release"));
        // Every release recalled: none stays kept for the database's absence.
        verifyRefused(follow(QStringLiteral("TQX520"), awayDb()),
                      QStringLiteral("keeps no release of TQX520"));

        const ProgramRun published = publish(signedFirmware(
            QStringLiteral("product=TQX520 release=43 version=2.11.1 expires=2099-06-30")));
        QVERIFY2(published.exit == 0, published.err.constData());
        verifyLoaded(follow(QStringLiteral("TQX520")), 43, QStringLiteral("2.11.1"));
    }

    // The database holds releases, but is not trusted with them: what was changed or put
    // there by hand is verified as any file and refused.
    void changedInTheDatabaseRefused_data() {
        // Every row has its own product with release 1, so the follower has no earlier number for
        // it and a refusal cannot be a rollback.
        QTest::addColumn<QString>("product");
        QTest::addColumn<QString>("comment"); // of the release stored by hand; "": published
        QTest::addColumn<QString>("change");  // SQL as the owner, %1 the product
        QTest::addColumn<QString>("told");
        QTest::newRow("bytes changed")
            << "CHANGED1"
            << ""
            << "UPDATE releases SET firmware = firmware || '\\x0a'::bytea WHERE product = '%1'"
            << "does not match";
        QTest::newRow("signature by another key")
            << "CHANGED2"
            << ""
            << "UPDATE releases SET signature = '<other>' WHERE product = '%1'"
            << "<otherid>";
        QTest::newRow("expired, stored by hand")
            << "CHANGED3"
            << "product=CHANGED3 release=1 version=1 expires=2020-01-01"
            << ""
            << "expired on 2020-01-01";
        QTest::newRow("another product's release under this name")
            << "CHANGED4"
            << "product=OTHER release=1 version=1 expires=2099-12-31"
            << ""
            << "is of product OTHER, not of CHANGED4";
    }
    void changedInTheDatabaseRefused() {
        QFETCH(QString, product);
        QFETCH(QString, comment);
        QFETCH(QString, change);
        QFETCH(QString, told);
        // An empty comment means a release published properly and then altered with the row's SQL.
        // The other rows are inserted directly, since publish would refuse the expired one and
        // take OTHER from the signed words of the last.
        if (comment.isEmpty()) {
            const QString words =
                QStringLiteral("product=%1 release=1 version=1 expires=2099-12-31").arg(product);
            const ProgramRun published = publish(signedFirmware(words));
            QVERIFY2(published.exit == 0, published.err.constData());
            // Same firmware and same words, so in CHANGED2 only the signing key differs. CHANGED1
            // has no "<other>" in its SQL and the replacement leaves it as it is.
            const QString otherSigned = signedFirmware(words, u"other");
            change.replace(QStringLiteral("<other>"),
                           QString::fromUtf8(readFile(otherSigned + ".minisig")));
            QVERIFY(server_.execute(change.arg(product), db_).isEmpty());
        } else {
            const QString fw = signedFirmware(comment);
            QVERIFY(!fw.isEmpty());
            // The expires column says 2099-12-31 even for CHANGED3, whose signed words say
            // 2020-01-01. The expected message quotes 2020, so the date is judged by the signed
            // comment and not by the column.
            QVERIFY(server_
                        .execute(QStringLiteral("INSERT INTO releases (product, number, version, "
                                                "expires, firmware, signature, key_id, sha256) "
                                                "VALUES ('%1', 1, '1', '2099-12-31', "
                                                "decode('%2', 'hex'), '%3', 'k', 's')")
                                     .arg(product, QString::fromLatin1(readFile(fw).toHex()),
                                          QString::fromUtf8(readFile(fw + ".minisig"))),
                                 db_)
                        .isEmpty());
        }
        told.replace(QStringLiteral("<otherid>"), signing_.other.id);
        verifyRefused(follow(product), told);
    }

    // With the database out of reach the release kept on this machine loads, until it
    // expires; with none kept, nothing loads.
    void cachedReleaseWhileTheDatabaseIsAway() {
        const ProgramRun published = publish(signedFirmware(
            QStringLiteral("product=AWAY release=7 version=7.0 expires=2099-12-31")));
        QVERIFY2(published.exit == 0, published.err.constData());
        // This load with the database in reach is what puts release 7 into the station's folder;
        // the offline run below has no other source.
        verifyLoaded(follow(QStringLiteral("AWAY")), 7, QStringLiteral("7.0"));

        const QString away = awayDb();
        const Follow offline = follow(QStringLiteral("AWAY"), away);
        verifyLoaded(offline, 7, QStringLiteral("7.0"));
        QVERIFY2(offline.run.err.contains("loading release 7 of AWAY kept on this machine"),
                 offline.run.err.constData());

        // A newer release kept here that has expired since.
        const QString fw =
            signedFirmware(QStringLiteral("product=AWAY release=8 version=8.0 expires=2020-01-01"));
        // The layout is releases/product/number.s19 with the signature beside it. Release 7 is
        // still there and valid, but the follower takes the highest kept, 8, and refuses it
        // without falling back to 7.
        const QString kept = dir_.filePath(QStringLiteral("station/releases/AWAY/8.s19"));
        QVERIFY(QFile::copy(fw, kept) && QFile::copy(fw + ".minisig", kept + ".minisig"));
        verifyRefused(follow(QStringLiteral("AWAY"), away),
                      QStringLiteral("expired on 2020-01-01"));

        verifyRefused(follow(QStringLiteral("NEVER"), away),
                      QStringLiteral("keeps no release of NEVER yet"));
    }

    // What a station hears recalled leaves its cache, though no loader of it ran since.
    void recalledLeaveTheCache() {
        const QString cache = dir_.filePath(QStringLiteral("forget"));
        const QString folder = cache + QStringLiteral("/TQX520");
        QVERIFY(QDir().mkpath(folder));
        for (const char* name : {"41.s19", "41.s19.minisig", "42.s19", "42.s19.minisig"}) {
            // Neither the content nor the signature is real: whether a file stays is expected to
            // follow from its name.
            QVERIFY(writeFile(folder + u'/' + QLatin1String(name), "S0"));
        }
        const auto listing = [](const char* product, qint64 number, bool recalled) {
            tqx::ReleaseListing r;
            r.words.product = QLatin1String(product);
            r.words.number = number;
            if (recalled) {
                r.recall = QStringLiteral("2026-12-18 09:00 UTC by releaser: fault");
            }
            return r;
        };
        // 42 is recalled, so both its files go. 41 of TQX520 is not, so it stays, and the recalled
        // 41 of OTHER must not take it along.
        tqx::forgetRecalledReleases(
            QStringLiteral("TQX520"),
            {listing("TQX520", 42, true), listing("TQX520", 41, false), listing("OTHER", 41, true)},
            cache);
        QCOMPARE(QDir(folder).entryList(QDir::Files),
                 (QStringList{QStringLiteral("41.s19"), QStringLiteral("41.s19.minisig")}));
    }

    // A station listening hears each publish and recall as it is committed.
    void publishAndRecallAreTold() {
        // The unique_ptr closes the connection also when a failed check returns early.
        const std::unique_ptr<PGconn, decltype(&PQfinish)> listener(
            PQconnectdb(loader_.toUtf8().constData()), &PQfinish);
        QCOMPARE(PQstatus(listener.get()), CONNECTION_OK);
        // Has to come before the publish: PostgreSQL delivers a notification only to sessions
        // already listening when it is sent.
        PQclear(PQexec(listener.get(), "LISTEN tqxload_releases"));

        QCOMPARE(publish(signedFirmware(QStringLiteral(
                             "product=TOLD release=3 version=3.1 expires=2099-12-31")))
                     .exit,
                 0);
        QCOMPARE(releaseTool({QStringLiteral("recall"), QStringLiteral("TOLD"), QStringLiteral("3"),
                              QStringLiteral("--reason"), QStringLiteral("wrong board")})
                     .exit,
                 0);
        QList<QJsonObject> told;
        QDeadlineTimer deadline(5000);
        // PQconsumeInput takes in what has arrived without blocking, and PQnotifies hands it out
        // one at a time until it returns null. Each notification is the caller's to free, after
        // its text has been parsed. Five seconds bound the wait.
        while (told.size() < 2 && !deadline.hasExpired()) {
            QVERIFY(PQconsumeInput(listener.get()) == 1);
            while (PGnotify* n = PQnotifies(listener.get())) {
                told << QJsonDocument::fromJson(n->extra).object();
                PQfreemem(n);
            }
            QTest::qWait(20);
        }
        // Returns on a mismatch, which keeps the indexing below within the list. Notifications
        // come in the order of their commits, so the publish is first.
        QCOMPARE(told.size(), 2);
        QCOMPARE(told[0].value("event").toString(), QStringLiteral("published"));
        QCOMPARE(told[0].value("version").toString(), QStringLiteral("3.1"));
        QCOMPARE(told[1].value("event").toString(), QStringLiteral("recalled"));
        QCOMPARE(told[1].value("product").toString(), QStringLiteral("TOLD"));
        QCOMPARE(told[1].value("number").toInteger(), 3);
    }

    // A station's role without the right to read releases is told the grant it lacks.
    void followerWithoutTheGrantToldIt() {
        // The role can log in but is given no grants, so the server is reached and the reading of
        // releases is what fails.
        QVERIFY(server_.execute(QStringLiteral("CREATE ROLE bare LOGIN")).isEmpty());
        // This station loaded release 43 of TQX520 earlier, yet it must refuse: a database that
        // denies the role is not treated as one out of reach.
        verifyRefused(
            follow(QStringLiteral("TQX520"), server_.conninfo(db_, QStringLiteral("bare"))),
            grantToLoaders(QStringLiteral("\"bare\"")));
    }

    // Each role is told what it may do.
    void checkTellsTheRole() {
        const ProgramRun releaser = releaseTool({QStringLiteral("--check")});
        QVERIFY2(releaser.exit == 0 && releaser.out.contains("may publish and recall releases"),
                 releaser.out.constData());
        // Lacking the right to publish is an answer and not a failure, so --check still exits 0
        // and prints the grant that would give it.
        const ProgramRun loader =
            runProgram(QStringLiteral(TQX_RELEASE_PATH),
                       {QStringLiteral("--db"), loader_, QStringLiteral("--check")});
        QVERIFY2(loader.exit == 0 && loader.out.contains("may not publish or recall releases") &&
                     loader.out.contains(grantToReleaser(QStringLiteral("\"loader\"")).toUtf8()),
                 loader.out.constData());
    }
};

// Runs the tests under a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TstReleaseFollow)
#include "tst_release_follow.moc"
