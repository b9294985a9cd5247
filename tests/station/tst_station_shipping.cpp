// The station and the central record: Database= in the slots file and --db, the shipper
// running beside the loads (in-process, with its status line in the window), and a headless
// run whose records reach the database before it exits.
#include "config/slots_file.h"
#include "config/station_options.h"
#include "pg_server.h"
#include "process/wall_clock.h"
#include "record/load_log.h"
#include "run/station.h"
#include "run/station_shipping.h"
#include "sim_process.h"
#include "station_fixture.h"
#include "wait_for.h"
#include "window/shipping_status.h"
#include "window/station_window.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimeZone>
#include <QVBoxLayout>

using namespace tqx;
using namespace tqx::station;
using namespace station_fixture;

namespace {

// Checks how load records travel from a log file into the loads table of a PostgreSQL database.
// One server is started for the run and holds two databases, one for a shipper inside the test
// process and one for a station program run as a child, so each test counts its rows from an empty
// start. The settings test goes through the command line parser alone. The in-process test stops
// the shared server and has to start it again, because the headless test after it connects to the
// same one. Logs and slots files lie in one temporary folder under different names.
bool appendLoads(const QString& log, int count) {
    QByteArray lines;
    for (int i = 0; i < count; ++i) {
        LoadRecord r;
        r.start = QDateTime::currentDateTimeUtc();
        r.end = r.start.addSecs(12);
        r.slot = QStringLiteral("Bench A");
        r.outcome = LoadOutcome::Confirmed;
        lines += formatLoadRecord(r);
    }
    return appendLogLine(log, lines).isEmpty();
}

} // namespace

class TstStationShipping : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    // Shared by the tests. Qt Test runs the slots in the order they are declared, so a test that
    // leaves the server stopped would fail a later one that needs it.
    PgServer server_;

    // Text that is not a number converts to 0, so a query that brings back nothing usable reads as
    // "no rows yet" and the waits below just ask again.
    int countIn(const QString& db) const {
        return server_.queryValue(QStringLiteral("SELECT count(*) FROM loads"), db).toInt();
    }

private slots:
    void initTestCase() {
        QVERIFY(dir_.isValid());
        const QString problem = server_.start();
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        // Only the two empty databases are made here. No statement in these tests creates the
        // loads table, so it has to come from the shipping side.
        QVERIFY(server_.execute(QStringLiteral("CREATE DATABASE inprocess")).isEmpty());
        QVERIFY(server_.execute(QStringLiteral("CREATE DATABASE headless")).isEmpty());
    }

    // Where the station's database comes from, and what is refused.
    void databaseSetting_data() {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("database");
        QTest::addColumn<QString>("error");
        const QByteArray slot = "\n[Slot1]\nDevice=/dev/ttyUSB0\n";
        QTest::newRow("slots file")
            << QByteArray("[Station]\nDatabase=postgresql://loader@db/tqx\n") + slot
            << QStringList{} << "postgresql://loader@db/tqx"
            << "";
        QTest::newRow("option over file")
            << QByteArray("[Station]\nDatabase=host=a dbname=b\n") + slot
            << QStringList{"--database", "host=c dbname=d"} << "host=c dbname=d"
            << "";
        QTest::newRow("password in the file")
            << QByteArray("[Station]\nDatabase=postgresql://loader:secret@db/tqx\n") + slot
            << QStringList{} << ""
            << "line 2: Database: the connection string holds a password";
        QTest::newRow("password in the option")
            << slot << QStringList{"--database", "host=db password=x"} << ""
            << "--database: the connection string holds a password";
        QTest::newRow("--db over file")
            << QByteArray("[Station]\nDatabase=host=a dbname=b\n") + slot
            << QStringList{"--db", "host=c dbname=d"} << "host=c dbname=d"
            << "";
        QTest::newRow("password in --db") << slot << QStringList{"--db", "host=db password=x"} << ""
                                          << "--db: the connection string holds a password";
        // The two spellings count as one option: giving both is an error even though each value
        // alone would be accepted.
        QTest::newRow("--db and --database both")
            << slot << QStringList{"--db", "host=c dbname=d", "--database", "host=e dbname=f"} << ""
            << "--database given more than once.";
        QTest::newRow("with the station's name")
            << QByteArray("[Station]\nDatabase=host=a dbname=b\nStation=Line 4 PC\n") + slot
            << QStringList{} << "host=a dbname=b"
            << "";
        QTest::newRow("not a connection string")
            << QByteArray("[Station]\nDatabase=host\n") + slot << QStringList{} << ""
            << "line 2: Database: the connection string is not valid";
    }
    // Sends each row through the station's own command line parser, so the file, the options and
    // their precedence are tested together.
    void databaseSetting() {
        QFETCH(QByteArray, file);
        QFETCH(QStringList, args);
        QFETCH(QString, database);
        QFETCH(QString, error);
        const QString path = dir_.filePath(QStringLiteral("slots.ini"));
        QVERIFY(writeFile(path, file));
        const ParsedStationLine parsed = parseStationLine(
            QStringList{QStringLiteral("tqxload-station"), QStringLiteral("--slots"), path} + args);
        // A row with an expected error ends in this branch, since there is no configuration to
        // compare. The second check matters for the row whose connection string contains "secret":
        // the message may say that there is a password but may not repeat it.
        if (!error.isEmpty()) {
            QVERIFY2(parsed.error.contains(error), qPrintable(parsed.error));
            QVERIFY2(!parsed.error.contains(QStringLiteral("secret")), qPrintable(parsed.error));
            return;
        }
        QVERIFY2(parsed.error.isEmpty(), qPrintable(parsed.error));
        QCOMPARE(parsed.options.config.database, database);
        // Saved back by the window's slot editing, and read again the same.
        StationConfig again;
        // The value saved is the one in force. In the row "option over file" the text written and
        // read back holds "host=c dbname=d", not the "host=a dbname=b" the file began with.
        QVERIFY(parseSlotsText(slotsFileText(parsed.options.config), path, again).error.isEmpty());
        QCOMPARE(again.database, database);
        QCOMPARE(again.stationName, parsed.options.config.stationName);
    }

    // In the station's process: records go as they are logged; an outage shows in the window's
    // status line with the records waiting and since when; they arrive once it is over.
    void shipsBesideTheLoads() {
        const QString log = dir_.filePath(QStringLiteral("inprocess.jsonl"));
        // These three records are in the log before the shipper exists, so it must pick up what
        // was waiting and not just what is appended later.
        QVERIFY(appendLoads(log, 3));
        // Declared before the window, and so destroyed after it: the status line inside the window
        // holds a pointer to this object.
        StationShipping shipping(log, server_.conninfo(QStringLiteral("inprocess")));
        shipping.setIntervals(100, 1000);
        StationConfig config;
        config.logPath = log;
        // The station has no slots and runs no load here. It gives the window something to show
        // while the test itself appends the records.
        Station station(config);
        StationWindow window(station);
        addShippingStatus(qobject_cast<QVBoxLayout*>(window.layout()), &shipping);
        auto* status = window.findChild<ShippingStatus*>();
        QVERIFY(status != nullptr);
        shipping.start();
        // The wait is on the database and not on the shipper's own word, so the status text
        // checked next is compared with rows known to have arrived.
        QVERIFY(waitFor([&] { return countIn(QStringLiteral("inprocess")) == 3; }, 30000));
        QVERIFY(
            waitFor([&] { return status->text().contains(QStringLiteral("every record shipped")); },
                    10000));

        // The outage is told with the moment it began, as the clock read then.
        const QDateTime outage(QDate(2026, 3, 2), QTime(9, 14), QTimeZone::utc());
        // Held until the method returns, and set before the server stops, so the outage is stamped
        // with this time. The window shows local time: one hour ahead of UTC, 09:14 reads "10:14",
        // hence the conversion below.
        const HeldWallClock clock(outage);
        const QString since = outage.toLocalTime().toString(QStringLiteral("HH:mm"));
        // The server goes down before the two records are appended. In the other order they might
        // be shipped first and nothing would be left waiting.
        QVERIFY(server_.stop().isEmpty());
        QVERIFY(appendLoads(log, 2));
        // The result is kept and checked only after the server is up again. A failing QVERIFY here
        // would return at once and leave the server stopped for the next test.
        const bool waiting = waitFor(
            [&] {
                return status->text().contains(
                    QStringLiteral("2 records waiting in the log since %1, ").arg(since));
            },
            20000);
        window.resize(900, 520);
        const QString shot = dir_.filePath(QStringLiteral("station-waiting.png"));
        window.grab().save(shot);
        qInfo("window while the database is away: %s", qPrintable(shot));
        // The picture above goes into the temporary folder, which is removed after the run. This
        // variable names a path where a copy stays.
        if (qEnvironmentVariableIsSet("TQX_KEEP_SCREENSHOT")) {
            window.grab().save(qEnvironmentVariable("TQX_KEEP_SCREENSHOT"));
        }
        QVERIFY(server_.start().isEmpty());
        QVERIFY2(waiting, qPrintable(status->text()));
        // Three records from before the outage and two from during it make 5.
        QVERIFY(waitFor([&] { return countIn(QStringLiteral("inprocess")) == 5; }, 30000));
        QVERIFY(
            waitFor([&] { return status->text().contains(QStringLiteral("every record shipped")); },
                    10000));
        shipping.finish();
    }

    // A headless run with --database: its load's record is in the database when it has exited.
    void headlessRunShipsItsLoads() {
        const QString firmware = dir_.filePath(QStringLiteral("fw.s19"));
        QVERIFY(writeFile(firmware, sRecords(40)));
        SimProcess sim;
        const QString device = sim.start({QStringLiteral("--rate"), QStringLiteral("115200")});
        QVERIFY2(!device.isEmpty(), qPrintable(sim.readStandardError()));
        const QString log = dir_.filePath(QStringLiteral("headless.jsonl"));
        // Named in the slots file: the loader's record carries the name, and so does the row.
        const QString slotsFile = dir_.filePath(QStringLiteral("headless.ini"));
        // The station name and the device both come from this file, since the command line below
        // passes neither.
        QVERIFY(writeFile(slotsFile, "[Station]\nStation=Line 4 PC\n\n[Slot1]\nDevice=" +
                                         device.toUtf8() + '\n'));
        QProcess station;
        station.start(QStringLiteral(TQX_STATION_PATH),
                      {QStringLiteral("--headless"), QStringLiteral("--once"),
                       QStringLiteral("--slots"), slotsFile, QStringLiteral("--firmware"), firmware,
                       QStringLiteral("--trace-dir"), dir_.path(), QStringLiteral("--log"), log,
                       QStringLiteral("--database"), server_.conninfo(QStringLiteral("headless"))});
        // Exit code and output are read only after the process has ended. If it is still running
        // after 60 s the test fails here, and the QProcess destructor kills it.
        QVERIFY(station.waitForFinished(60000));
        QVERIFY2(station.exitCode() == 0, station.readAllStandardError().constData());
        const QList<QJsonObject> records = logRecords(log);
        QCOMPARE(records.size(), 1);
        QCOMPARE(records.first().value("station").toString(), QStringLiteral("Line 4 PC"));
        QCOMPARE(
            server_.queryValue(
                QStringLiteral("SELECT id::text || ' ' || outcome || ' ' || station FROM loads"),
                QStringLiteral("headless")),
            records.first().value("id").toString() + QStringLiteral(" confirmed Line 4 PC"));
    }

    // A database out of reach all along: the loads are confirmed, and the summary says how
    // many records, the earlier ones included, wait in the log for it.
    void headlessRunTellsWhatWaits() {
        const QString firmware = dir_.filePath(QStringLiteral("fw.s19"));
        QVERIFY(writeFile(firmware, sRecords(40)));
        SimProcess sim;
        const QString device = sim.start({QStringLiteral("--rate"), QStringLiteral("115200")});
        QVERIFY2(!device.isEmpty(), qPrintable(sim.readStandardError()));
        const QString log = dir_.filePath(QStringLiteral("unreachable.jsonl"));
        // Two records wait before the run begins. The load below adds one, which gives the 3 in
        // the expected summary.
        QVERIFY(appendLoads(log, 2));
        QProcess station;
        // The host is a path in the temporary folder that this test never creates. libpq takes a
        // host beginning with a slash as the folder of a Unix socket, so no connection can come
        // about and no network is involved.
        station.start(QStringLiteral(TQX_STATION_PATH),
                      {QStringLiteral("--headless"), QStringLiteral("--once"),
                       QStringLiteral("--device"), device, QStringLiteral("--firmware"), firmware,
                       QStringLiteral("--trace-dir"), dir_.path(), QStringLiteral("--log"), log,
                       QStringLiteral("--database"),
                       QStringLiteral("host=%1 dbname=none").arg(dir_.filePath("no-server"))});
        QVERIFY(station.waitForFinished(60000));
        const QString out = QString::fromLocal8Bit(station.readAllStandardOutput());
        // A database out of reach does not make the run fail: the exit code stays 0 as long as the
        // loads were confirmed.
        QVERIFY2(station.exitCode() == 0, qPrintable(out + station.readAllStandardError()));
        QVERIFY2(out.contains(QStringLiteral("1 confirmed, 0 failed; 3 record(s) wait in ") + log),
                 qPrintable(out));
    }
};

// QTEST_MAIN creates a QApplication, which the widgets of the in-process test need.
QTEST_MAIN(TstStationShipping)
#include "tst_station_shipping.moc"
