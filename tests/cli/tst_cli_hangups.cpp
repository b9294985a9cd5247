// tqxload-cli hung up on and given odd values: SIGHUP mid-file ends the load as SIGTERM does,
// with its record and trace; a number that is NaN or out of range is refused naming its
// option; a settings value that silently means its default is told, and a baud rate that
// cannot be set is refused before the device is opened.
#include "cli_run.h"
#include "load_log_records.h"
#include "sim_process.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

class TstCliHangups : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;

    QString writeFile(const QString& name, const QByteArray& bytes) {
        const QString path = dir_.filePath(name);
        QFile f(path);
        return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size() ? path : QString();
    }

private slots:
    void initTestCase() {
        QVERIFY(dir_.isValid());
        QVERIFY(!writeFile("long.s19", longFile()).isEmpty());
        QVERIFY(!writeFile("empty.ini", {}).isEmpty());
    }

    // A hang-up (a closed terminal, a dropped ssh session) is no crash: the load stops, the
    // port is closed, the record and the trace are written, exit 5, as for SIGTERM.
    void signalMidFileEndsTheLoad_data() {
        QTest::addColumn<int>("signal");
        QTest::addColumn<bool>("nohup"); // SIGHUP ignored by whoever started the loader
        QTest::newRow("SIGHUP") << int(SIGHUP) << false;
        QTest::newRow("SIGTERM") << int(SIGTERM) << false;
        QTest::newRow("SIGHUP under nohup: ignored, the load goes on") << int(SIGHUP) << true;
    }
    void signalMidFileEndsTheLoad() {
        QFETCH(int, signal);
        QFETCH(bool, nohup);
        SimProcess sim;
        const QString device = sim.start({"--rate", "38400"});
        QVERIFY(!device.isEmpty());
        const QString trace =
            dir_.filePath(QStringLiteral("signal-%1-%2.trc").arg(signal).arg(nohup));
        const QString log =
            dir_.filePath(QStringLiteral("signal-%1-%2.jsonl").arg(signal).arg(nohup));
        QProcess cli;
        cli.setStandardInputFile(QProcess::nullDevice());
        if (nohup) {
            cli.setChildProcessModifier([] { ::signal(SIGHUP, SIG_IGN); });
        }
        cli.start(QStringLiteral(TQX_CLI_PATH),
                  {"--json", "--settings", dir_.filePath("empty.ini"), "--device", device,
                   "--trace", trace, "--log", log, dir_.filePath("long.s19")});
        QVERIFY(cli.waitForStarted());
        QByteArray out;
        QTRY_VERIFY_WITH_TIMEOUT((out += cli.readAllStandardOutput()).contains("\"progress\""),
                                 15000);
        ::kill(pid_t(cli.processId()), signal);
        QVERIFY(cli.waitForFinished(nohup ? 90000 : 10000));
        QCOMPARE(cli.exitStatus(), QProcess::NormalExit);
        const QList<QJsonObject> records = logRecords(log);
        QCOMPARE(records.size(), 1);
        const QJsonObject& record = records.constFirst();
        if (nohup) {
            QCOMPARE(cli.exitCode(), 0);
            QCOMPARE(record.value("outcome").toString(), QStringLiteral("confirmed"));
            return;
        }
        QCOMPARE(cli.exitCode(), 5);
        QCOMPARE(record.value("outcome").toString(), QStringLiteral("interrupted"));
        QCOMPARE(record.value("trace").toString(), trace);
        QVERIFY(QFileInfo(trace).size() > 0);
        const qint64 lines = record.value("lines_sent").toInteger();
        QVERIFY2(lines > 0 && lines < 2001, qPrintable(QString::number(lines)));
    }

    // Every number on a command line: NaN, infinities, fractions and values out of range are
    // refused before anything happens, exit 64, the option named.
    // A signal before the load has begun (here: while the loader asks a person for a port)
    // ends the run with exit 5 and an interrupted record; nothing is sent.
    void signalBeforeTheLoadIsRecorded_data() {
        QTest::addColumn<int>("signal");
        QTest::newRow("SIGHUP") << int(SIGHUP);
        QTest::newRow("Ctrl-C") << int(SIGINT);
    }
    void signalBeforeTheLoadIsRecorded() {
        QFETCH(int, signal);
        const QString fw = writeFile(QStringLiteral("asked.s19"), longFile());
        // No port set, one candidate that is listed without being probed: the loader asks.
        const QString settings =
            writeFile(QStringLiteral("asked.ini"),
                      "[Settings]\r\nPort=0\r\nFilename=" + QFile::encodeName(fw) +
                          "\r\n[Ports]\r\nCOM1=socket://127.0.0.1:9\r\n");
        const QString log = dir_.filePath(QStringLiteral("asked.jsonl"));
        QFile::remove(log);
        const QByteArray program = TQX_CLI_PATH;
        const QByteArray settingsArg = QFile::encodeName(settings);
        const QByteArray logArg = QFile::encodeName(log);
        const QByteArray traceArg = QFile::encodeName(dir_.filePath(QStringLiteral("asked.trc")));
        int master = -1;
        const pid_t child = ::forkpty(&master, nullptr, nullptr, nullptr);
        QVERIFY(child >= 0);
        if (child == 0) {
            ::execl(program.constData(), program.constData(), "--settings", settingsArg.constData(),
                    "--log", logArg.constData(), "--trace", traceArg.constData(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        const auto closeMaster = qScopeGuard([master] { ::close(master); });
        QVERIFY(::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK) == 0);
        QByteArray screen;
        QDeadlineTimer asked(15000);
        while (!screen.contains("Port number to use") && !asked.hasExpired()) {
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, 100) > 0) {
                char buf[512];
                const ssize_t n = ::read(master, buf, sizeof buf);
                if (n <= 0) {
                    break;
                }
                screen.append(buf, n);
            }
        }
        QVERIFY2(screen.contains("Port number to use"), screen.constData());
        QCOMPARE(::kill(child, signal), 0);
        int status = 0;
        QDeadlineTimer ended(10000);
        while (::waitpid(child, &status, WNOHANG) == 0 && !ended.hasExpired()) {
            char buf[512];
            while (::read(master, buf, sizeof buf) > 0) { // keep the terminal drained
            }
            QTest::qWait(20);
        }
        QVERIFY2(WIFEXITED(status), qPrintable(QString::number(status)));
        QCOMPARE(WEXITSTATUS(status), 5);
        const QList<QJsonObject> records = logRecords(log);
        QCOMPARE(records.size(), 1);
        QCOMPARE(records.constFirst().value("outcome").toString(), QStringLiteral("interrupted"));
        QCOMPARE(records.constFirst().value("lines_sent").toInt(), 0);
    }

    void oddNumbersAreRefused_data() {
        QTest::addColumn<QString>("program"); // "cli" or "station"
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("named");
        const QStringList station{"--headless", "--once",     "--device",
                                  "/dev/null",  "--firmware", "fw.s19"};
        // The parser's own refusals are rows of tst_cli_command; this one is the whole program.
        QTest::newRow("cli --wait-limit nan")
            << "cli" << QStringList{"--wait-limit", "nan"} << "--wait-limit";
        // One span for every program: what no port can be set to is refused by each alike.
        QTest::newRow("cli --baud 4000001")
            << "cli" << QStringList{"--baud", "4000001"} << "--baud";
        QTest::newRow("station --baud 49")
            << "station" << station + QStringList{"--baud", "49"} << "--baud";
        QTest::newRow("station --settle nan")
            << "station" << station + QStringList{"--settle", "nan"} << "--settle";
        QTest::newRow("station --settle -nan")
            << "station" << station + QStringList{"--settle", "-nan"} << "--settle";
        QTest::newRow("station --settle inf")
            << "station" << station + QStringList{"--settle", "inf"} << "--settle";
        QTest::newRow("station --settle 1e308")
            << "station" << station + QStringList{"--settle", "1e308"} << "--settle";
        QTest::newRow("station --baud nan")
            << "station" << station + QStringList{"--baud", "nan"} << "--baud";
        QTest::newRow("station --baud 1e3")
            << "station" << station + QStringList{"--baud", "1e3"} << "--baud";
        QTest::newRow("station slots file Baud=nan")
            << "station" << QStringList{"--headless", "--once", "--slots", "nan.ini"} << "Baud";
    }
    void oddNumbersAreRefused() {
        QFETCH(QString, program);
        QFETCH(QStringList, args);
        QFETCH(QString, named);
        QVERIFY(!writeFile("nan.ini", "[Slot1]\nDevice=/dev/null\nBaud=nan\n").isEmpty());
        QProcess run;
        run.setWorkingDirectory(dir_.path());
        run.setStandardInputFile(QProcess::nullDevice());
        run.start(program == u"cli" ? QStringLiteral(TQX_CLI_PATH)
                                    : QStringLiteral(TQX_STATION_PATH),
                  args);
        QVERIFY(run.waitForFinished(10000));
        QCOMPARE(run.exitStatus(), QProcess::NormalExit);
        QCOMPARE(run.exitCode(), 64);
        const QByteArray err = run.readAllStandardError();
        QVERIFY2(err.contains(named.toUtf8() + " needs"), err.constData());
        QVERIFY(run.readAllStandardOutput().isEmpty());
    }

    // The integer rule keeps turning a value that is not a whole number into the default, so
    // the run goes on; but never without a word naming the file, the key and the value.
    void settingsThatMeanTheirDefaultAreTold_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QByteArray>("told"); // empty: nothing is told
        QTest::newRow("Port=2x") << QByteArray("Port=2x")
                                 << QByteArray("gives Port=2x, which is not a whole number, so "
                                               "COM1 is used");
        QTest::newRow("Port=two") << QByteArray("Port=two") << QByteArray("gives Port=two");
        QTest::newRow("Port=1e3") << QByteArray("Port=1e3") << QByteArray("gives Port=1e3");
        QTest::newRow("BaudRate=fast")
            << QByteArray("BaudRate=fast")
            << QByteArray("gives BaudRate=fast, which is not a whole number, so 38400 bit/s "
                          "is used");
        QTest::newRow("Port=0x10 is a number") << QByteArray("Port=0x10") << QByteArray();
        QTest::newRow("Port=99999 is a number no port has")
            << QByteArray("Port=99999") << QByteArray();
    }
    void settingsThatMeanTheirDefaultAreTold() {
        QFETCH(QByteArray, text);
        QFETCH(QByteArray, told);
        const QString settings = writeFile("odd.ini", "[Settings]\n" + text + "\n");
        QVERIFY(!settings.isEmpty());
        const CliRun run = runCli({"--settings", settings, "--list-ports"}, 10000);
        QCOMPARE(run.exitCode, 0);
        if (told.isEmpty()) {
            QVERIFY2(run.err.isEmpty(), run.err.constData());
        } else {
            QVERIFY2(run.err.contains("The settings file " + settings.toLocal8Bit() + ' ' + told),
                     run.err.constData());
        }
    }

    // A load that ends before its port is opened (here a damaged file refused) still names in
    // its record the device it was for.
    void earlyEndNamesItsDevice() {
        const QString fw = writeFile(QStringLiteral("damaged.s19"),
                                     "S00600004844521B\r\nS1070000DEADBEEF66\r\nS9030000FC\r\n");
        const QString device = dir_.filePath(QStringLiteral("bench-7-port"));
        const QString log = dir_.filePath(QStringLiteral("damaged.jsonl"));
        const CliRun run = runCli(
            {"--settings", dir_.filePath("empty.ini"), "--device", device, "--log", log, fw});
        QCOMPARE(run.exitCode, 3);
        const QList<QJsonObject> records = logRecords(log);
        QCOMPARE(records.size(), 1);
        QCOMPARE(records.constFirst().value("outcome").toString(), QStringLiteral("file-problem"));
        QCOMPARE(records.constFirst().value("device").toString(), device);
    }

    // A baud rate that no line can have is refused before the device is opened: the unit is
    // not disturbed, and the load's record says why.
    void impossibleBaudRateNeverOpensThePort_data() {
        QTest::addColumn<QByteArray>("rate");
        QTest::newRow("negative") << QByteArray("-5");
        QTest::newRow("zero: the device's own rate, whatever it is") << QByteArray("0");
        QTest::newRow("past any line") << QByteArray("4000001");
    }
    void impossibleBaudRateNeverOpensThePort() {
        QFETCH(QByteArray, rate);
        SimProcess sim;
        const QString device = sim.start({});
        QVERIFY(!device.isEmpty());
        const QString settings = writeFile("minus.ini", "[Settings]\nBaudRate=" + rate + "\n");
        const QString log = dir_.filePath(QStringLiteral("rate%1.jsonl").arg(QLatin1String(rate)));
        const CliRun run = runCli(
            {"--settings", settings, "--device", device, "--log", log, dir_.filePath("long.s19")});
        QCOMPARE(run.exitCode, 4);
        QVERIFY2(run.err.contains("The baud rate " + rate + " is not valid"), run.err.constData());
        const QList<QJsonObject> records = logRecords(log);
        QCOMPARE(records.size(), 1);
        QCOMPARE(records.constFirst().value("outcome").toString(), QStringLiteral("port-error"));
        sim.terminate();
        for (const QJsonValue event : sim.report().value("events").toArray()) {
            QVERIFY2(event.toObject().value("event").toString() != u"opened",
                     "the simulator saw its port opened");
        }
    }
};

QTEST_GUILESS_MAIN(TstCliHangups)
#include "tst_cli_hangups.moc"
