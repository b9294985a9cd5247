// tqxload-cli loading through ser2net: rfc2217:// and socket:// ports in front of the device
// simulator's pseudo-terminal, judged by the exit status, the messages, the trace and what
// the simulator received.
#include "ser2net_process.h"
#include "sim_process.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

namespace {

// What one run of the loader left behind. The exit code stays -1 unless the process ended normally
// in time, and since every test expects a code of 0 or more, a crash, a time-out and a failed
// start all fail the same comparison.
struct CliRun {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
    qint64 ms = 0;
};

QString firmware() {
    return QStringLiteral(TQX_TEST_DATA "/sample-firmware.s19");
}

// Blocks until the loader ends, so it suits tests that only look at the result; a test that must
// act during the load starts its own QProcess. After a time-out the default CliRun comes back and
// whatever the loader had printed is dropped, so the failure message is then empty.
CliRun runCli(const QStringList& args, int timeoutMs = 60000) {
    QProcess cli;
    // By default QProcess gives the child an open pipe as its stdin, and a read from that would
    // wait; the null device gives end of file at once.
    cli.setStandardInputFile(QProcess::nullDevice());
    QElapsedTimer clock;
    clock.start();
    cli.start(QStringLiteral(TQX_CLI_PATH), args);
    CliRun run;
    // False when the time is up, and also when the program could not be started at all.
    if (!cli.waitForFinished(timeoutMs)) {
        cli.kill();
        cli.waitForFinished();
        return run;
    }
    run.ms = clock.elapsed();
    // exitCode() means something only after a normal exit, so a crash is turned into -1 here.
    run.exitCode = cli.exitStatus() == QProcess::NormalExit ? cli.exitCode() : -1;
    run.out = cli.readAllStandardOutput();
    run.err = cli.readAllStandardError();
    return run;
}

// A file that is missing or cannot be opened reads as empty. A check that some text is absent
// would then pass by itself, so it needs a check beside it for text that must be there.
QByteArray readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

// Tests that load build their chain from the device end: the simulator gives its terminal's name,
// ser2net opens that name and gives a URL, and the loader gets the URL. Both helpers are locals,
// so each data row has a new pair, and ser2net, declared second, is destroyed first. The rows and
// tests share only dir_, where files of the same name meet again.
class TstNetworkLoad : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;

    // The path of an empty settings file, created by the first call and reused afterwards. Failure
    // ends the program through qFatal, because QVERIFY returns without a value and cannot stand in
    // a function that returns a string.
    QString settings() {
        const QString path = dir_.filePath(QStringLiteral("empty.ini"));
        QFile f(path);
        if (!f.exists() && !f.open(QIODevice::WriteOnly)) {
            qFatal("cannot write %s", qPrintable(path));
        }
        return path;
    }

private slots:
    // When this fails, Qt Test runs none of the test functions, so a machine without ser2net
    // reports one clear failure.
    void initTestCase() {
        QVERIFY(dir_.isValid());
        QVERIFY2(Ser2netProcess::available(), "ser2net is not installed: run scripts/setup");
    }

    // The device simulator at 115200 bit/s with XON/XOFF, behind ser2net: the loader purges
    // on opening, and the simulator answers after that purge, as a device woken by the break.
    void wholeLoadThroughRfc2217_data() {
        QTest::addColumn<bool>("throughPortMap");
        QTest::newRow("--device") << false;
        QTest::newRow("[Ports] map") << true;
    }
    void wholeLoadThroughRfc2217() {
        QFETCH(bool, throughPortMap);
        SimProcess sim;
        const QString device = sim.start({"--rate", "115200"});
        QVERIFY2(!device.isEmpty(), qPrintable(sim.readStandardError()));
        Ser2netProcess ser2net;
        QVERIFY2(ser2net.start(device, 115200, Ser2netProcess::Mode::Rfc2217),
                 qPrintable(ser2net.errorText()));
        const QString trace = dir_.filePath(QStringLiteral("rfc2217.trc"));
        QStringList args{"--baud", "115200", "--trace", trace, firmware()};
        if (throughPortMap) {
            const QString mapped = dir_.filePath(QStringLiteral("mapped.ini"));
            QFile f(mapped);
            QVERIFY(f.open(QIODevice::WriteOnly));
            // Port=3 selects the COM3 entry, whose value is the URL. This row passes no --device,
            // so the map is the loader's only way to the address.
            f.write("[Settings]\r\nPort=3\r\n[Ports]\r\nCOM3=" + ser2net.url().toUtf8() + "\r\n");
            f.close();
            args << "--settings" << mapped;
        } else {
            args << "--settings" << settings() << "--device" << ser2net.url();
        }
        const CliRun run = runCli(args);
        // Checked with QVERIFY2 so that a failure prints the loader's own stderr.
        QVERIFY2(run.exitCode == 0, run.err.constData());
        QVERIFY(run.out.contains("file transfer...\r\n"));
        QVERIFY(run.out.endsWith("reboot.\r\n"));
        // The simulator must have ended before its report is read below.
        QCOMPARE(sim.waitForFinished(10000), 0);
        const QJsonObject report = sim.report();
        QCOMPARE(report.value("outcome").toString(), QStringLiteral("acknowledged"));
        // The line count belongs to the sample file; rawSocketPort expects the same number, so
        // both change if the sample does.
        QCOMPARE(report.value("firmware_lines").toInt(), 324);
        QVERIFY(report.value("ack_last").toBool());
        // Every firmware byte, and nothing of Telnet, reached the device.
        const QByteArray received = report.value("received").toString().toLatin1();
        QByteArray expected = readFile(firmware());
        // The device receives CR alone at the end of a line, while the sample file has CR LF.
        expected.replace("\r\n", "\r");
        QVERIFY(received.startsWith("l\r"));
        QVERIFY(received.endsWith("!\r"));
        // Takes off the two bytes of "l\r" in front and the two of "!\r" behind: "l\rS0\r!\r" has
        // 7 bytes, and mid(2, 3) leaves "S0\r". Hex keeps control characters readable when the
        // comparison fails.
        QCOMPARE(received.mid(2, received.size() - 4).toHex(), expected.toHex());
        // The trace tells the connection in notes, then holds the payload only.
        const QByteArray text = readFile(trace);
        const qsizetype payloadAt = text.indexOf("Receive: \r\nTQX520");
        QVERIFY2(payloadAt > 0, text.left(2000).constData());
        // Notes are folded over several lines; simplified() makes each run of white space one
        // space, so a phrase broken by a fold is still found.
        const QString notes = QString::fromLatin1(text.left(payloadAt)).simplified();
        QVERIFY2(notes.contains(QStringLiteral("Connected to 127.0.0.1:%1").arg(ser2net.port())) &&
                     notes.contains("Telnet options agreed: ours BINARY, SUPPRESS-GO-AHEAD, "
                                    "COM-PORT-OPTION; the server's BINARY, SUPPRESS-GO-AHEAD") &&
                     notes.contains("Asked for 115200 bit/s") &&
                     notes.contains("The server confirmed: 115200 bit/s"),
                 qPrintable(notes));
        QVERIFY(text.contains("Transmit: \r\nl[0D]\r\n"));
        // The trace writes such bytes as hex in brackets. These three are Telnet's IAC, SB and
        // WILL, which would show negotiation leaking into the payload.
        QVERIFY(!text.contains("[FF]") && !text.contains("[FA]") && !text.contains("[FB]"));
        QVERIFY(text.endsWith("![0D]"));
    }

    void errorAnswerStopsWithinTheThrottle() {
        SimProcess sim;
        const QString device = sim.start({"--rate", "115200", "--error-after", "150"});
        QVERIFY(!device.isEmpty());
        Ser2netProcess ser2net;
        QVERIFY2(ser2net.start(device, 115200, Ser2netProcess::Mode::Rfc2217),
                 qPrintable(ser2net.errorText()));
        const CliRun run = runCli({"--settings", settings(), "--device", ser2net.url(), "--baud",
                                   "115200", "--trace", dir_.filePath("error.trc"), firmware()});
        QCOMPARE(run.exitCode, 1);
        QVERIFY(run.err.contains("Error sending file - please see Help"));
        QCOMPARE(sim.waitForFinished(10000), 0);
        // Bytes that reached the device after it had sent "error ": the 1024 the throttle lets
        // out ahead of the line and the line it may just have begun; what the line carried
        // while the answer crossed ser2net back to the loader; and the simulator's 50 ms hold
        // after its go-ahead (576 bytes at 115200), which no sender can see across ser2net
        // and which stays in the pipe. Without the line-rate estimate it is over 10 000.
        const int after = sim.report().value("bytes_after_error").toInt();
        // 1024 bytes of throttle and 576 of hold make 1600, which leaves 448 for the line just
        // begun and for what was sent while the answer travelled back.
        QVERIFY2(after <= 2048, qPrintable(QString::number(after)));
    }

    // Cuts the connection while the load is running, so the loader is started directly instead of
    // through runCli(), which would return too late.
    void ser2netStoppedMidLoad() {
        SimProcess sim;
        const QString device = sim.start({"--rate", "38400"}); // about 6 s for the sample
        QVERIFY(!device.isEmpty());
        Ser2netProcess ser2net;
        QVERIFY2(ser2net.start(device, 38400, Ser2netProcess::Mode::Rfc2217),
                 qPrintable(ser2net.errorText()));
        const QString trace = dir_.filePath(QStringLiteral("lost.trc"));
        QFile::remove(trace);
        QProcess cli;
        cli.setStandardInputFile(QProcess::nullDevice());
        cli.start(QStringLiteral(TQX_CLI_PATH),
                  {"--json", "--settings", settings(), "--device", ser2net.url(), "--baud", "38400",
                   "--trace", trace, firmware()});
        QVERIFY(cli.waitForStarted());
        QByteArray out;
        // The macro evaluates this expression again and again, and each time the new output is
        // appended, so a marker split between two reads is still found. Seeing it proves that the
        // load is under way before ser2net is stopped.
        QTRY_VERIFY_WITH_TIMEOUT((out += cli.readAllStandardOutput()).contains("\"progress\""),
                                 15000);
        ser2net.stop();
        QElapsedTimer clock;
        clock.start();
        QVERIFY(cli.waitForFinished(10000)); // no hang
        // The wait above only guards against a hang; the real limit is 5 s from the moment ser2net
        // was stopped.
        QVERIFY(clock.elapsed() < 5000);
        QCOMPARE(cli.exitCode(), 4);
        const QByteArray err = cli.readAllStandardError();
        QVERIFY2(err.contains("disconnected") && err.contains(ser2net.url().toUtf8()),
                 err.constData());
        QVERIFY(QFileInfo(trace).size() > 0);
    }

    // Each failure names the address and what to check on the network, not the serial port
    // list; once a connection was tried, the trace tells the attempt.
    void connectFailuresNameTheAddress_data() {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("hostAndPort");
        QTest::addColumn<QString>("why");
        QTest::addColumn<bool>("traced");
        // One port number, picked once, serves three rows; the two "refused" rows need it to have
        // no listener when they run.
        const QString refused = QStringLiteral("127.0.0.1:%1").arg(Ser2netProcess::freePort());
        QTest::newRow("refused") << "rfc2217://" + refused << refused << "refused" << true;
        QTest::newRow("raw refused") << "socket://" + refused << refused << "refused" << true;
        // The .invalid top-level domain is reserved and never resolves, so the lookup fails on any
        // network.
        QTest::newRow("unknown host") << "rfc2217://no-such-host.invalid:4001"
                                      << "no-such-host.invalid:4001"
                                      << "unknown" << true;
        // An IPv6 host without a port is turned down as an address, so no connection is tried and
        // no trace may appear.
        QTest::newRow("malformed") << "rfc2217://[::1]"
                                   << "rfc2217://[::1]"
                                   << "not valid" << false;
        // The URL ends in a real newline, but the message must show it as the four characters
        // \x0A.
        QTest::newRow("trailing newline") << "rfc2217://" + refused + "\n"
                                          << "rfc2217://" + refused + "\\x0A"
                                          << "not valid" << false;
    }
    void connectFailuresNameTheAddress() {
        QFETCH(QString, url);
        QFETCH(QString, hostAndPort);
        QFETCH(QString, why);
        QFETCH(bool, traced);
        const QString trace = dir_.filePath(QStringLiteral("failed.trc"));
        // All rows use this name. Without the removal, the trace of a refused connection would
        // still be there when a malformed URL is checked for leaving none.
        QFile::remove(trace);
        const CliRun run =
            runCli({"--settings", settings(), "--device", url, "--trace", trace, firmware()});
        QCOMPARE(run.exitCode, 4);
        QVERIFY2(run.err.contains(hostAndPort.toUtf8()) && run.err.contains(why.toUtf8()),
                 run.err.constData());
        QVERIFY2(run.err.contains("firewall") && !run.err.contains("--list-ports"),
                 run.err.constData());
        // The link's one-second close grace, and no connection time-out.
        QVERIFY2(run.ms < 4000, qPrintable(QString::number(run.ms)));
        const QString text = QString::fromLatin1(readFile(trace)).simplified();
        if (traced) {
            QVERIFY2(text.contains(QStringLiteral("connecting to %1").arg(hostAndPort)) &&
                         text.contains(QStringLiteral("Cannot open the network port %1").arg(url)),
                     qPrintable(text));
        } else {
            // A missing file also reads as empty text, so its existence is checked directly.
            QVERIFY(!QFileInfo::exists(trace));
        }
    }

    // A raw TCP port carries bytes only: the load must begin with a carriage return.
    void rawSocketPort_data() {
        QTest::addColumn<bool>("crStart");
        QTest::newRow("carriage-return start") << true;
        QTest::newRow("break start") << false;
    }
    void rawSocketPort() {
        QFETCH(bool, crStart);
        SimProcess sim;
        const QString device = sim.start({"--rate", "115200", "--wake", crStart ? "cr" : "open"});
        QVERIFY(!device.isEmpty());
        Ser2netProcess ser2net;
        QVERIFY2(ser2net.start(device, 115200, Ser2netProcess::Mode::Raw),
                 qPrintable(ser2net.errorText()));
        QStringList args{"--settings", settings(), "--device", ser2net.url(),
                         "--baud",     "115200",   "--trace",  dir_.filePath("raw.trc"),
                         firmware()};
        if (crStart) {
            // Put in front so that the firmware file stays the last argument.
            args.prepend("--cr-start");
        }
        const CliRun run = runCli(args);
        if (crStart) {
            QVERIFY2(run.exitCode == 0, run.err.constData());
            QCOMPARE(sim.waitForFinished(10000), 0);
            QCOMPARE(sim.report().value("outcome").toString(), QStringLiteral("acknowledged"));
            QCOMPARE(sim.report().value("firmware_lines").toInt(), 324);
        } else {
            // The loader must refuse with the reason, since a break is a line condition and not a
            // byte that plain TCP could carry. No load takes place, so the simulator's report is
            // not consulted.
            QCOMPARE(run.exitCode, 4);
            QVERIFY2(run.err.contains("a raw TCP port cannot send a break; use rfc2217:// or "
                                      "start with a carriage return"),
                     run.err.constData());
        }
    }
};

// Runs the tests under QCoreApplication, so no display is needed. The moc file is included after
// it because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TstNetworkLoad)
#include "tst_network_load.moc"
