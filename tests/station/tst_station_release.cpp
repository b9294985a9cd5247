// A station following a product's releases: Release= with Database=, against a PostgreSQL
// server of the test's own, releases signed by minisign and published by tqxload-release, and
// the device simulator. The loaders are a copy of tqxload-cli, so that the releases they keep
// and the highest they accepted live in this test's folder.
#include "config/slots_file.h"
#include "config/station_options.h"
#include "pg_connection.h"
#include "pg_server.h"
#include "record_schema.h"
#include "run/release_following.h"
#include "run/station.h"
#include "ship_run.h"
#include "signing_fixture.h"
#include "sim_process.h"
#include "station_fixture.h"
#include "window/slot_look.h"
#include "window/station_window.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>

using namespace tqx;
using namespace tqx::station;
using namespace station_fixture;

// Runs a Station, its window and the headless program through publishing, recall, a fresh start
// and a database outage, and checks the setting's parsing and the in-force rule on plain data.
// initTestCase prepares one server, one key pair and one copy of the loader, which the later tests
// share. That makes the order of the test functions matter, and Qt Test runs them as declared:
// setup publishes 42, the next tests publish and recall 43 and then 44, and the headless test
// counts on both recalls before it publishes 45. A new test that publishes has to fit its number
// into this climbing sequence.
class TstStationRelease : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    // Stopped and started again in the headless test. The conninfo strings below are built once in
    // initTestCase and still used after that, so a restarted server has to answer at the same
    // address.
    PgServer server_;
    // Signs each image in publish(); its public half is the trusted key given to both the release
    // tool and the stations.
    minisign_tool::KeyPair key_;
    QString releaser_; // conninfo of each role
    QString loader_;
    // Both stations in followsPublishAndRecall run this same copy. That is how the second one
    // meets the highest release accepted through the first.
    QString cli_;
    int files_ = 0;

    // Number, version and expiry travel only in the comment signed with the image; the tool gets
    // no other argument for them. Each call writes a new image, the first being fw1.s19, and any
    // failing step ends it with false.
    bool publish(const QString& comment) {
        const QString fw = dir_.filePath(QStringLiteral("fw%1.s19").arg(++files_));
        if (!writeFile(fw, sRecords(200)) || !minisign_tool::sign(key_, fw, comment)) {
            return false;
        }
        return releaseTool(
            {QStringLiteral("--trusted-key"), key_.publicKeyFile, QStringLiteral("publish"), fw});
    }

    // Runs the tool as the releaser role and blocks until it ends. Not starting, taking over 60 s
    // or a non-zero exit code all give false, with the tool's stderr in the test output, since
    // callers only check the bool.
    bool releaseTool(const QStringList& args) {
        QProcess tool;
        tool.start(QStringLiteral(TQX_RELEASE_PATH), QStringList{"--db", releaser_} + args);
        if (!tool.waitForFinished(60000) || tool.exitCode() != 0) {
            qWarning() << tool.readAllStandardError();
            return false;
        }
        return true;
    }

    // Needs no key and no file, unlike publish(): product and number are enough to name the
    // release.
    bool recall(int number) {
        return releaseTool(
            {"recall", "TQX520", QString::number(number), "--reason", "wrong pull-ups"});
    }

    // The log argument is a bare name, joined to the test's folder here, while loadToEnd() and
    // logRecords() are handed the full path. No firmware file is set, because Release= and
    // Firmware= exclude each other.
    StationConfig following(const QString& device, const QString& log) const {
        StationConfig c;
        c.release = QStringLiteral("TQX520");
        c.database = loader_;
        c.trustedKeys = {key_.publicKeyFile};
        c.settingsFile = dir_.filePath(QStringLiteral("empty.ini"));
        c.traceFolder = dir_.path();
        c.logPath = dir_.filePath(log);
        c.slotList = {SlotConfig{QStringLiteral("Bench A"), device, 115200, false}};
        return c;
    }

    // Meant for stations built with following(), which have a release set: the result of
    // releaseInForce() is dereferenced directly.
    static QString inForce(const Station& station) { return station.releaseInForce()->text(); }

    // The slot's load to its end: its record's release number (0: none), or -1.
    static qint64 loadToEnd(Station& station, const QString& log) {
        // The spy is in place before the load starts, so an early loadFinished is not missed. A
        // load the station refuses and one still running after 60 s both give -1.
        QSignalSpy finished(&station, &Station::loadFinished);
        if (!station.loadSlot(0) || !finished.wait(60000)) {
            return -1;
        }
        const QList<QJsonObject> records = logRecords(log);
        // The log grows with each load, so the last record is the one just made. A record without
        // a release object falls through Qt's empty JSON values to 0, while an empty log gives -1,
        // which keeps "recorded without a release" apart from "not recorded".
        return records.isEmpty()
                   ? -1
                   : records.constLast().value("release").toObject().value("number").toInteger();
    }

private slots:
    void initTestCase() {
        QVERIFY(dir_.isValid());
        minisign_tool::SigningFixture keys;
        const QString made = keys.setUp(dir_.path());
        QVERIFY2(made.isEmpty(), qPrintable(made));
        key_ = keys.release;
        QVERIFY(writeFile(dir_.filePath("empty.ini"), {}));
        // QFile::copy does not create folders, so bin has to exist before the loader is copied
        // into it.
        QVERIFY(QDir(dir_.path()).mkdir(QStringLiteral("bin")));
        cli_ = dir_.filePath(QStringLiteral("bin/tqxload-cli"));
        QVERIFY(QFile::copy(QStringLiteral(TQX_CLI_PATH), cli_));

        const QString problem = server_.start();
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        // The roles come first because the ownership and the grants below name them.
        for (const char* role : {"tqxload_owner", "releaser", "loader"}) {
            QVERIFY(server_.execute(QStringLiteral("CREATE ROLE %1 LOGIN").arg(role)).isEmpty());
        }
        const QString db = freshDatabase(server_, QStringLiteral("station"));
        QVERIFY(!db.isEmpty());
        // Ownership is handed over before the owner connects, as that role then creates the record
        // schema itself. The grants follow the schema, and publish() can work only after the
        // releaser's grant.
        QVERIFY(server_.execute(QStringLiteral("ALTER DATABASE %1 OWNER TO tqxload_owner").arg(db))
                    .isEmpty());
        PgConnection owner;
        QVERIFY(owner.open(server_.conninfo(db, QStringLiteral("tqxload_owner"))).isEmpty());
        QVERIFY(ensureRecordSchema(owner).isEmpty());
        QVERIFY(owner.execScript(grantToReleaser(QStringLiteral("releaser")).toUtf8().constData())
                    .ok());
        QVERIFY(
            owner.execScript(grantToLoaders(QStringLiteral("loader")).toUtf8().constData()).ok());
        releaser_ = server_.conninfo(db, QStringLiteral("releaser"));
        loader_ = server_.conninfo(db, QStringLiteral("loader"));
        // The release the later tests start from and fall back to. Its expiry lies far ahead, so
        // the date of the run does not matter.
        QVERIFY(publish("product=TQX520 release=42 version=2.11.0 expires=2099-06-30"));
    }

    // By now this is the server's second run, the headless test having stopped and restarted it.
    void cleanupTestCase() { QVERIFY(server_.stop().isEmpty()); }

    // What the slots file and the command line refuse around Release=, and what they keep.
    void releaseSetting_data() {
        QTest::addColumn<QByteArray>("station");
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("error"); // empty: read, and written back the same
        const QByteArray db = "Database=postgresql://loader@db/tqxload\n";
        QTest::newRow("release with its database")
            << "Release=TQX520\n" + db << QStringList{} << QString();
        QTest::newRow("without a database")
            << QByteArray("Release=TQX520\n") << QStringList{}
            << "line 2: Release=TQX520 needs Database=, the central record";
        QTest::newRow("with a firmware file")
            << "Firmware=fw.s19\n" + db + "Release=TQX520\n"
            << QStringList{} << "line 4: Release= and Firmware= exclude each other";
        QTest::newRow("not a product name")
            << "Release=../TQX520\n" + db << QStringList{} << "line 2: Release names the product";
        // The clash comes from the command line, not from the slots file, so the expected text has
        // no line number.
        QTest::newRow("and --firmware")
            << "Release=TQX520\n" + db << QStringList{"--firmware", "fw.s19"}
            << "follows the releases of TQX520 (Release=); give no "
               "--firmware with it.";
    }
    void releaseSetting() {
        QFETCH(QByteArray, station);
        QFETCH(QStringList, args);
        QFETCH(QString, error);
        const QString path = dir_.filePath(QStringLiteral("release-slots.ini"));
        QVERIFY(writeFile(path, "[Station]\n" + station + "[Slot1]\nDevice=/dev/ttyUSB0\n"));
        // The first element stands for the program name, as in a real argument list.
        const ParsedStationLine parsed =
            parseStationLine(QStringList{"tqxload-station", "--slots", path} + args);
        if (!error.isEmpty()) {
            // Only a part of the message is compared, so a row may hold just its telling words.
            QVERIFY2(parsed.error.contains(error), qPrintable(parsed.error));
            return;
        }
        QVERIFY2(parsed.error.isEmpty(), qPrintable(parsed.error));
        QCOMPARE(parsed.options.config.release, QStringLiteral("TQX520"));
        StationConfig back;
        // Round trip: the parsed configuration is written as slots text and read again, so a
        // release lost or turned into a firmware file on the way would show.
        QVERIFY(
            parseSlotsText(slotsFileText(parsed.options.config), "back.ini", back).error.isEmpty());
        QCOMPARE(back.release, QStringLiteral("TQX520"));
        QVERIFY(back.firmware.isEmpty());
    }

    // What is in force: the newest release not recalled, unless this station's loads took a
    // higher one, which then stays in force (recalled, when it is) until a higher one comes.
    void releaseInForce_data() {
        QTest::addColumn<QList<qint64>>("published");
        QTest::addColumn<QList<qint64>>("recalled");
        QTest::addColumn<qint64>("loaded"); // 0: none
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("refused");
        QTest::newRow("nothing yet") << QList<qint64>{} << QList<qint64>{} << qint64(0)
                                     << "TQX520: no release known yet" << false;
        // The load took 41 but 42 is on offer, so the higher one wins.
        QTest::newRow("the newest") << QList<qint64>{41, 42} << QList<qint64>{} << qint64(41)
                                    << "TQX520 release 42 (v42)" << false;
        // With nothing loaded, a recalled 42 simply drops out and 41 is in force, with no refusal.
        QTest::newRow("the newest recalled before any load took it")
            << QList<qint64>{41, 42} << QList<qint64>{42} << qint64(0) << "TQX520 release 41 (v41)"
            << false;
        // The database offers 41, yet 42 was loaded here and is higher. It stays in force as
        // recalled, and loads are refused instead of going back to 41.
        QTest::newRow("the one loaded, recalled")
            << QList<qint64>{41, 42} << QList<qint64>{42} << qint64(42)
            << "TQX520 release 42 (v42) recalled" << true;
        // 43 is above the loaded 42, so it takes over and the refusal ends.
        QTest::newRow("a new one above the recall")
            << QList<qint64>{41, 42, 43} << QList<qint64>{42} << qint64(42)
            << "TQX520 release 43 (v43)" << false;
    }
    void releaseInForce() {
        QFETCH(QList<qint64>, published);
        QFETCH(QList<qint64>, recalled);
        QFETCH(qint64, loaded);
        QFETCH(QString, text);
        QFETCH(bool, refused);
        ReleaseNews news;
        const auto words = [](qint64 n) {
            return ReleaseWords{"TQX520", n, QStringLiteral("v%1").arg(n), QDate(2099, 1, 1)};
        };
        qint64 current = 0;
        for (const qint64 n : published) {
            // Relies on the rows listing their numbers in ascending order. For 41, 42, 43 with 42
            // recalled, current goes 41, 41, 43. It stays 0 when nothing is published, and then no
            // listing is marked current.
            current = recalled.contains(n) ? current : n;
        }
        // Walks backwards because the news lists the newest release first.
        for (auto n = published.crbegin(); n != published.crend(); ++n) {
            ReleaseListing r;
            r.words = words(*n);
            r.current = *n == current;
            if (recalled.contains(*n)) {
                r.recall = QStringLiteral("2026-12-18 10:00 UTC by releaser: wrong pull-ups");
            }
            news.releases << r;
        }
        ReleaseFollowing following(QStringLiteral("TQX520"));
        following.takeNews(news);
        if (loaded != 0) {
            following.takeLoaded(words(loaded));
        }
        // The database out of reach changes nothing but saying so.
        QVERIFY(following.takeNews(ReleaseNews{{}, QStringLiteral("no route to host")}));
        QCOMPARE(following.inForce().text(), text);
        QCOMPARE(following.inForce().unreachable, QStringLiteral("no route to host"));
        // An empty refusal means a load may start. When there is one, it quotes the listing's
        // recall text in brackets.
        const QString refusal = following.refusal();
        QCOMPARE(!refusal.isEmpty(), refused);
        if (refused) {
            QVERIFY2(refusal.contains("was recalled (2026-12-18 10:00 UTC by releaser: wrong "
                                      "pull-ups): publish a new release."),
                     qPrintable(refusal));
        }
    }

    // Publish once and the station's next load takes it; a recall stops new loads in seconds
    // while the load already running finishes and is recorded; a station started afresh is
    // refused the older release as a rollback, as the command line is.
    void followsPublishAndRecall() {
        SimProcess sim;
        const QString device = sim.start({"--sessions", "0", "--rate", "115200"});
        QVERIFY2(!device.isEmpty(), qPrintable(sim.readStandardError()));
        const QString log = QStringLiteral("follow.jsonl");
        Station station(following(device, log), cli_);
        // The station hears of releases while the event loop runs, so the test polls until 42 has
        // arrived before it asks for a load.
        QTRY_COMPARE_WITH_TIMEOUT(inForce(station), QStringLiteral("TQX520 release 42 (2.11.0)"),
                                  10000);
        QCOMPARE(loadToEnd(station, dir_.filePath(log)), 42);
        QCOMPARE(station.slot(0).state, SlotState::Confirmed);

        QVERIFY(publish("product=TQX520 release=43 version=2.12.0 expires=2099-06-30"));
        QTRY_COMPARE_WITH_TIMEOUT(inForce(station), QStringLiteral("TQX520 release 43 (2.12.0)"),
                                  10000);
        // This load matters for the rest of the test. The station has now taken 43, so its recall
        // blocks loads instead of falling back to 42, and the copied loader has accepted 43, which
        // makes 42 a step back for the fresh station.
        QCOMPARE(loadToEnd(station, dir_.filePath(log)), 43);

        // 43 recalled: the station refuses the next load itself, nothing started.
        QElapsedTimer sinceRecall;
        QVERIFY(recall(43));
        // Started once the tool has returned, so the figure leaves out the tool's own run time. It
        // is only reported; the limit that can fail the test is the 10 s wait.
        sinceRecall.start();
        QTRY_VERIFY_WITH_TIMEOUT(station.releaseInForce()->recalled(), 10000);
        QVERIFY(!station.loadSlot(0));
        qInfo("recall heard and a new load refused %lld ms after tqxload-release returned",
              sinceRecall.elapsed());
        // The refusal is complete when loadSlot() returns: the outcome, the message and the log
        // record are checked without waiting for a signal.
        QVERIFY(!station.isLoading(0));
        QCOMPARE(station.slot(0).outcome, std::optional(LoadOutcome::FileProblem));
        QVERIFY2(station.slot(0).message.contains("Release 43 of TQX520 (2.12.0) was recalled") &&
                     station.slot(0).message.contains("publish a new release."),
                 qPrintable(station.slot(0).message));
        QCOMPARE(logRecords(dir_.filePath(log)).constLast().value("outcome").toString(),
                 QStringLiteral("file-problem"));

        // The window's row says so, in the failure colour.
        {
            // Built after the refusal, so it has to show the station's present state without
            // having seen the change. The inner block ends the window before the station it refers
            // to.
            StationWindow window(station);
            QCOMPARE(window.firmwareSummary()->text(),
                     QStringLiteral("TQX520 release 43 (2.12.0) recalled"));
            QCOMPARE(window.firmwareSummary()->palette().color(QPalette::WindowText),
                     toneColor(SlotTone::Bad));
            QVERIFY2(window.paneTitle()->text().contains(
                         "publish a new release. Call the line engineer: firmware file problem"),
                     qPrintable(window.paneTitle()->text()));
        }

        // Started afresh, the station knows only what the database offers: 42, below what
        // this machine accepted. The loader refuses it before opening the port.
        SimProcess untouched;
        const QString other = untouched.start({"--rate", "115200"});
        QVERIFY(!other.isEmpty());
        Station fresh(following(other, QStringLiteral("fresh.jsonl")), cli_);
        QTRY_COMPARE_WITH_TIMEOUT(inForce(fresh), QStringLiteral("TQX520 release 42 (2.11.0)"),
                                  10000);
        // 0 and not -1: this station knows of no recall, so it starts the load, and the refusal
        // comes from the loader and is recorded without a release number.
        QCOMPARE(loadToEnd(fresh, dir_.filePath("fresh.jsonl")), 0);
        QCOMPARE(fresh.slot(0).outcome, std::optional(LoadOutcome::FileProblem));
        QVERIFY2(fresh.slot(0).message.contains("going back is refused"),
                 qPrintable(fresh.slot(0).message));
        // The simulator is ended before its report is read. The default of -1 makes a missing
        // count fail instead of passing for zero bytes received.
        QVERIFY(untouched.terminate() >= 0);
        QCOMPARE(untouched.report().value("received_count").toInt(-1), 0);
    }

    // A load running when its release is recalled finishes and is recorded with it; the next
    // is refused.
    void runningLoadFinishesAfterRecall() {
        // Has to be above 43, the highest the shared loader has accepted, or the load would be
        // refused as going back.
        QVERIFY(publish("product=TQX520 release=44 version=2.12.1 expires=2099-06-30"));
        SimProcess sim;
        // The 3000 ms wake delay holds the load at its start, leaving time for the recall to be
        // made and heard while it runs.
        const QString device =
            sim.start({"--sessions", "0", "--rate", "115200", "--wake-delay-ms", "3000"});
        QVERIFY(!device.isEmpty());
        const QString log = dir_.filePath(QStringLiteral("running.jsonl"));
        Station station(following(device, QStringLiteral("running.jsonl")), cli_);
        QTRY_COMPARE_WITH_TIMEOUT(inForce(station), QStringLiteral("TQX520 release 44 (2.12.1)"),
                                  10000);
        // loadToEnd() does not fit here, since the recall has to fall between the start and the
        // end of the load.
        QSignalSpy finished(&station, &Station::loadFinished);
        QVERIFY(station.loadSlot(0));
        // The loader has taken the release and opened the port: the unit is being woken.
        QTRY_VERIFY_WITH_TIMEOUT(!station.slot(0).loaderState.isEmpty(), 10000);
        QVERIFY(recall(44));
        QTRY_VERIFY_WITH_TIMEOUT(station.releaseInForce()->recalled(), 10000);
        // Proves the overlap: had the load already ended, the checks below would say nothing about
        // a recall during a load.
        QVERIFY(station.isLoading(0));
        QVERIFY(finished.wait(60000));
        QCOMPARE(station.slot(0).state, SlotState::Confirmed);
        const QJsonObject record = logRecords(log).constLast();
        QCOMPARE(record.value("outcome").toString(), QStringLiteral("confirmed"));
        QCOMPARE(record.value("release").toObject().value("number").toInteger(), 44);
        QVERIFY(!station.loadSlot(0));
        QVERIFY(station.slot(0).message.contains("Release 44 of TQX520 (2.12.1) was recalled"));
    }

    // The database going away and coming back: the station says so, then hears again. The
    // headless console tells each change on one line.
    void headlessTellsChangesAcrossAnOutage() {
        // The device path names a file that no test here creates, as this test is about the
        // console's release lines and not about loads.
        const QString slotsFile = dir_.filePath(QStringLiteral("headless.ini"));
        QVERIFY(writeFile(slotsFile, "[Station]\nRelease=TQX520\nDatabase=" + loader_.toUtf8() +
                                         "\nTrustedKey=" + key_.publicKeyFile.toUtf8() +
                                         "\n[Slot1]\nDevice=" +
                                         dir_.filePath(QStringLiteral("absent")).toUtf8() + "\n"));
        QProcess station;
        station.start(QStringLiteral(TQX_STATION_PATH),
                      {"--headless", "--auto", "--slots", slotsFile, "--trace-dir", dir_.path(),
                       "--log", dir_.filePath(QStringLiteral("headless.jsonl"))});
        // A failing check returns from the function at once; the guard then still ends the child
        // process. After a normal exit it has nothing left to kill.
        const auto stopStation = qScopeGuard([&station] {
            station.kill();
            station.waitForFinished();
        });
        QByteArray out;
        // Adds new output to all that came before, so a line arriving in pieces is still found.
        // Earlier text stays in out and would match again at once, so each wait below looks for
        // words not yet printed.
        const auto told = [&](const QByteArray& line) {
            return (out += station.readAllStandardOutput()).contains(line);
        };
        // 43 and 44 were recalled before this station took either: 42 is in force.
        QTRY_VERIFY_WITH_TIMEOUT(told("Release in force: TQX520 release 42 (2.11.0)\n"), 10000);
        QVERIFY(server_.stop().isEmpty());
        // Only the fixed start of the remark is matched, since the reason after it depends on the
        // connection error.
        QTRY_VERIFY2_WITH_TIMEOUT(told("(the central record cannot be reached: "), out.constData(),
                                  10000);
        QVERIFY(server_.start().isEmpty());
        // Publishing needs the server, so it follows the restart. Seeing 45 shows that the station
        // has reconnected and hears news again; the 30 s limit covers both.
        QVERIFY(publish("product=TQX520 release=45 version=2.13.0 expires=2099-06-30"));
        QTRY_VERIFY_WITH_TIMEOUT(told("Release in force: TQX520 release 45 (2.13.0)\n"), 30000);
        ::kill(pid_t(station.processId()), SIGINT);
        // SIGINT has to make the program end by itself within 10 s, without the guard's kill.
        QVERIFY(station.waitForFinished(10000));
        // The connection string must not appear in the gathered console text, which includes the
        // message about the unreachable database.
        QVERIFY2(!out.contains(loader_.toUtf8()), out.constData());
    }
};

// With Qt Widgets in the build this macro creates a QApplication, which StationWindow needs. The
// moc file is included below because the Q_OBJECT class is defined in a source file.
QTEST_MAIN(TstStationRelease)
#include "tst_station_release.moc"
