// tqxload-ship's command line: the refusals of its parser as table rows in this process, and
// the whole program's exit status for one of them.
#include "ship_options.h"

#include <QProcess>
#include <QTest>

using namespace tqx::ship;

class TstShipOptions : public QObject {
    Q_OBJECT

private slots:
    // Each refusal names what is wrong in one line; a password given on the command line is
    // refused without being repeated.
    void refusals_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("named");
        const QStringList db{"--db", "postgresql://loader@dbhost/tqxload"};
        QTest::newRow("unknown option") << db + QStringList{"--bogus"} << "bogus";
        QTest::newRow("no database") << QStringList{"--once"} << "--db CONNINFO";
        QTest::newRow("empty database") << QStringList{"--db", " "} << "--db: no database";
        QTest::newRow("password in it")
            << QStringList{"--db", "postgresql://loader:s3cret@dbhost/tqxload"} << "--db: ";
        QTest::newRow("unreadable connection string")
            << QStringList{"--db", "host='dbhost"} << "--db: the connection string is not valid";
        QTest::newRow("once and follow") << db + QStringList{"--once", "--follow"} << "exclude";
        QTest::newRow("follow and check") << db + QStringList{"--follow", "--check"} << "exclude";
        QTest::newRow("log given twice")
            << db + QStringList{"--log", "a.jsonl", "--log", "b.jsonl"} << "--log given more";
        QTest::newRow("log empty") << db + QStringList{"--log", ""} << "--log needs";
        QTest::newRow("a stray argument") << db + QStringList{"loads.jsonl"} << "\"loads.jsonl\"";
        QTest::newRow("batch 0") << db + QStringList{"--batch", "0"} << "--batch needs";
        QTest::newRow("batch 10001") << db + QStringList{"--batch", "10001"} << "--batch needs";
        QTest::newRow("batch 2.5") << db + QStringList{"--batch", "2.5"} << "--batch needs";
        QTest::newRow("batch nan") << db + QStringList{"--batch", "nan"} << "--batch needs";
    }
    void refusals() {
        QFETCH(QStringList, args);
        QFETCH(QString, named);
        const ParsedShipLine parsed = parseShipLine(QStringList{"tqxload-ship"} + args);
        QVERIFY2(parsed.error.contains(named), qPrintable(parsed.error));
        QVERIFY2(!parsed.error.contains(u'\n'), qPrintable(parsed.error));
        QVERIFY2(!parsed.error.contains(QLatin1String("s3cret")), qPrintable(parsed.error));
    }

    void acceptedLine() {
        const ParsedShipLine parsed =
            parseShipLine({"tqxload-ship", "--db", "host=dbhost dbname=tqxload", "--log",
                           "loads.jsonl", "--follow", "--batch", "10000"});
        QCOMPARE(parsed.error, QString());
        QCOMPARE(parsed.options.conninfo, QStringLiteral("host=dbhost dbname=tqxload"));
        QCOMPARE(parsed.options.logPath, QStringLiteral("loads.jsonl"));
        QVERIFY(parsed.options.follow);
        QVERIFY(!parsed.options.check);
        QCOMPARE(parsed.options.batchLines, 10000);
        // The defaults.
        const ParsedShipLine bare = parseShipLine({"tqxload-ship", "--db", "dbname=tqxload"});
        QCOMPARE(bare.error, QString());
        QVERIFY(!bare.options.follow && !bare.options.check);
        QCOMPARE(bare.options.batchLines, 500);
        QCOMPARE(bare.options.logPath, QString());
    }

    // The program itself: exit 64, the refusal and the pointer to --help on stderr.
    void usageErrorExitStatus() {
        QProcess ship;
        ship.start(QStringLiteral(TQX_SHIP_PATH), {"--batch", "0", "--db", "dbname=tqxload"});
        QVERIFY(ship.waitForFinished(10000));
        QCOMPARE(ship.exitStatus(), QProcess::NormalExit);
        QCOMPARE(ship.exitCode(), 64);
        // Two lines: the line end between them is ours, never escaped as given text is.
        QCOMPARE(ship.readAllStandardError(),
                 QByteArray("tqxload-ship: --batch needs a number of records from 1 to 10000, not "
                            "\"0\".\nTry 'tqxload-ship --help' for more information.\n"));
        QVERIFY(ship.readAllStandardOutput().isEmpty());
    }
};

QTEST_GUILESS_MAIN(TstShipOptions)
#include "tst_ship_options.moc"
