// tqxload-cli as scripts use it: the built program run against the device simulator, judged
// by its exit status, its JSON events, its progress lines and the files it leaves.
#include "cli_run.h"
#include "load_log_records.h"
#include "sim_process.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QProcess>
#include <QScopeGuard>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Other tests count on this sample having 324 records and 24536 bytes. Replacing the file means
// changing those numbers as well.
QString firmware() {
    return QStringLiteral(TQX_TEST_DATA "/sample-firmware.s19");
}

// 2000 S1 records and no end record: far more than the line takes in a few seconds.
// 2000 sound S1 records of 16 bytes and an end record.

QList<QJsonObject> jsonLines(const QByteArray& out) {
    // The output ends with a line feed, so the split leaves an empty last piece, which is skipped.
    // One bad line gives up the whole result: callers check for an empty list, and a partial list
    // would let broken output pass.
    QList<QJsonObject> events;
    for (const QByteArray& line : out.split('\n')) {
        if (line.isEmpty()) {
            continue;
        }
        QJsonParseError error{};
        const QJsonDocument doc = QJsonDocument::fromJson(line, &error);
        // An array is valid JSON as well, so a successful parse is not enough to make the line an
        // event.
        if (error.error != QJsonParseError::NoError || !doc.isObject()) {
            qWarning("not a JSON object: %s", line.constData());
            return {};
        }
        events.append(doc.object());
    }
    return events;
}

// The path climbs from the test data folder to the documentation, so the test reads the page
// itself and a change there is checked against the program.
QString contractPage() {
    return QStringLiteral(TQX_TEST_DATA "/../../docs/json-events.md");
}

// The one-line examples of the contract page's ```json blocks, by event name.
QMap<QString, QJsonObject> contractExamples() {
    QFile page(contractPage());
    if (!page.open(QIODevice::ReadOnly)) {
        return {};
    }
    QMap<QString, QJsonObject> examples;
    // A line of three backticks followed by json switches reading on, and any other fence line
    // switches it off, be it a closing fence or the start of a block in another language.
    bool inJson = false;
    for (const QByteArray& raw : page.readAll().split('\n')) {
        const QByteArray line = raw.trimmed();
        if (line.startsWith("```")) {
            inJson = line == "```json";
            continue;
        }
        if (inJson && !line.isEmpty()) {
            const QList<QJsonObject> parsed = jsonLines(line);
            // A line that is no JSON object, for example one of an example spread over several
            // lines, ends the reading with an empty map.
            if (parsed.size() != 1) {
                return {}; // the caller reports the page as broken
            }
            // The map is ordered by event name, and a later example of the same event replaces the
            // earlier one.
            examples.insert(parsed.constFirst().value("event").toString(), parsed.constFirst());
        }
    }
    return examples;
}

} // namespace

// End-to-end tests that start the built program and, where a device is needed, a simulator of
// their own. They share one temporary folder for the whole run, so files of an earlier row or test
// are still there. Tests that count log records or look at a trace's size either remove the old
// file first or use a name of their own.
class TstCli : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;

    // A settings file holding exactly `text`; every run names one so that none reads the
    // file beside the program.
    QString settingsFile(const QString& name, const QByteArray& text) {
        // Opening for writing truncates, so the same name can be used again with other contents.
        // Failure is fatal because QVERIFY returns without a value and cannot be used in a
        // function that returns a string.
        const QString path = dir_.filePath(name);
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly) || f.write(text) != text.size()) {
            qFatal("cannot write %s", qPrintable(path));
        }
        return path;
    }
    QString emptySettings() { return settingsFile(QStringLiteral("empty.ini"), {}); }

private slots:
    // QtTest runs this once before the first test. If it fails, the tests that depend on the
    // folder are not run.
    void initTestCase() { QVERIFY(dir_.isValid()); }

    void exitCodePerOutcome_data() {
        QTest::addColumn<QStringList>("simArgs"); // empty: no simulator, a device that is not there
        QTest::addColumn<QString>("firmwareFile");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("message");
        const QString fw = firmware();
        // An empty list starts the simulator without options. The single argument "-" is the mark
        // for a row without a simulator, which then uses a path that does not exist.
        QTest::newRow("confirmed") << QStringList{} << fw << 0 << QString();
        QTest::newRow("device error") << QStringList{"--error-after", "20"} << fw << 1
                                      << "Error sending file - please see Help";
        // Exit 2, a load command the device ignores, runs in process in tst_cli_command on a
        // clock moved past the device's 4 s.
        QTest::newRow("firmware missing")
            << QStringList{} << "/nonexistent/fw.s19" << 3 << "/nonexistent/fw.s19: File not found";
        QTest::newRow("firmware is a folder")
            << QStringList{} << QStringLiteral(TQX_TEST_DATA) << 3 << "is not a regular file";
        // Looked at without being opened: a tty's DTR is never raised and dropped.
        QTest::newRow("firmware is the device's own tty")
            << QStringList{} << "<device>" << 3 << "is not a regular file";
        QTest::newRow("firmware is a loop of links")
            << QStringList{} << "<loop>" << 3 << "fw-loop-a: Invalid filename";
        // A name of 300 characters is longer than the 255 bytes that common file systems allow for
        // one path component.
        QTest::newRow("firmware name too long")
            << QStringList{} << "/tmp/" + QString(300, u'x') << 3 << ": Invalid filename";
        QTest::newRow("device lost")
            << QStringList{"--hangup-after", "40"} << fw << 4 << "disconnected";
        QTest::newRow("no such device") << QStringList{"-"} << fw << 4 << "/nonexistent/tty";
    }
    void exitCodePerOutcome() {
        QFETCH(QStringList, simArgs);
        QFETCH(QString, firmwareFile);
        QFETCH(int, exitCode);
        QFETCH(QString, message);
        SimProcess sim;
        QString device = QStringLiteral("/nonexistent/tty");
        // sim.start() returns the path of the device it made, and an empty string when it could
        // not start. The simulator's own error text is then the message of the failed check.
        if (simArgs != QStringList{"-"}) {
            device = sim.start(simArgs);
            QVERIFY2(!device.isEmpty(), qPrintable(sim.readStandardError()));
        }
        // The marks in angle brackets stand for paths that are known only at run time, since the
        // data function runs before any device exists.
        if (firmwareFile == u"<device>") {
            firmwareFile = device;
        } else if (firmwareFile == u"<loop>") {
            firmwareFile = dir_.filePath(QStringLiteral("fw-loop-a"));
            // Each of the two links points at the other, so resolving the name never arrives at a
            // file. Creating the first while its target is missing is allowed. Old links are
            // removed because QFile::link() fails on an existing name.
            QFile::remove(firmwareFile);
            QFile::remove(dir_.filePath(QStringLiteral("fw-loop-b")));
            QVERIFY(QFile::link(dir_.filePath(QStringLiteral("fw-loop-b")), firmwareFile));
            QVERIFY(QFile::link(firmwareFile, dir_.filePath(QStringLiteral("fw-loop-b"))));
        }
        const QString trace = dir_.filePath(QStringLiteral("outcome.trc"));
        const QString log = dir_.filePath(QStringLiteral("outcome.jsonl"));
        // The program appends to its log, so the old one has to go for the count of one to mean
        // that this run, refused or not, left one record.
        QFile::remove(log);
        const CliRun run = runCli({"--settings", emptySettings(), "--device", device, "--trace",
                                   trace, "--log", log, firmwareFile});
        QCOMPARE(run.exitCode, exitCode);
        QCOMPARE(logRecords(log).size(), 1);
        if (exitCode == 3 && sim.isRunning()) {
            // Refused before any port opened: the device was never woken.
            sim.terminate();
            // The simulator is ended first, and only then is its report read. An empty "sent" text
            // shows that nothing made the device speak.
            QCOMPARE(sim.report().value("sent").toString(), QString());
        }
        if (!message.isEmpty()) {
            QVERIFY2(run.err.contains(message.toUtf8()), run.err.constData());
        }
        // The last word on stderr is the outcome.
        const QByteArray closing = run.err.trimmed().split('\n').constLast();
        QVERIFY2(closing.startsWith(exitCode == 0 ? "Load confirmed by the device after 0:"
                                                  : "Load failed: "),
                 run.err.constData());
        if (exitCode == 0) {
            // The device's own words reach stdout, as they came.
            QVERIFY(run.out.contains("file transfer...\r\n"));
            QVERIFY(run.out.endsWith("reboot.\r\n"));
            // The simulator must have ended before its report is read. A result of 0 here is its
            // exit status.
            QCOMPARE(sim.waitForFinished(10000), 0);
            // The device got the whole file and our "!\r".
            QCOMPARE(sim.report().value("outcome").toString(), QStringLiteral("acknowledged"));
        }
    }

    // No failed load is reported as confirmed, and no wait is without an end. Each row: what
    // the device does, the file, the exit status and message, what the device received, and
    // whether a trace was written.
    void failedLoadsAreNeverConfirmed_data() {
        QTest::addColumn<QStringList>("simArgs");
        QTest::addColumn<QByteArray>("firmware"); // "<fifo>": a FIFO
        QTest::addColumn<QStringList>("extraArgs");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("message");     // %1: the firmware file's path
        QTest::addColumn<QByteArray>("received"); // "<prefix>": lines, but not the last
        QTest::addColumn<bool>("traced");

        // The qualifier is needed: from its own declaration on, the plain name means the new
        // variable, which would then be initialised from itself.
        const QByteArray longFile = ::longFile();
        // At this rate the long file takes many seconds, so what the device does early in the
        // transfer happens while lines are still waiting to go out.
        const QStringList paced{"--rate", "38400"};
        QTest::newRow("restart before the file is out")
            << paced + QStringList{"--reboot-after", "5"} << longFile << QStringList{} << 1
            << "The device restarted before the whole file was sent (after line "
            << QByteArray("<prefix>") << true;
        QTest::newRow("load command refused")
            << QStringList{"--refuse-load"} << longFile << QStringList{} << 1
            << "The device refused the load command - please see Help" << QByteArray("l\r") << true;
        // The device receives eleven load commands and not one line of the file before the program
        // gives up with exit status 2.
        QTest::newRow("endless restarts")
            << QStringList{"--reboot-always"} << longFile << QStringList{} << 2
            << "The device keeps restarting instead of taking the file - please see Help"
            << QByteArray("l\r").repeated(11) << true;
        // The device stops the flow after its small buffer fills and never releases it. Only the
        // wait limit of 2 s ends this load.
        QTest::newRow("device holds the transfer")
            << paced + QStringList{"--fifo", "64", "--no-xon"} << longFile
            << QStringList{"--wait-limit", "2"} << 2
            << "Timed out: no byte left and none arrived for 2 s - please see Help"
            << QByteArray("<prefix>") << true;
        QTest::newRow("fifo") << QStringList{} << QByteArray("<fifo>") << QStringList{} << 3
                              << "%1 is not a regular file" << QByteArray() << false;
        QTest::newRow("empty file")
            << QStringList{} << QByteArray() << QStringList{} << 3
            << "The firmware file %1 holds no lines" << QByteArray() << false;
        // The byte 0x1A is Ctrl-Z, an old end-of-file mark. Standing first, it leaves a file
        // without lines, though the file is not empty on disk.
        QTest::newRow("ctrl-z first")
            << QStringList{} << QByteArray("\x1a\r\n") << QStringList{} << 3
            << "The firmware file %1 holds no lines" << QByteArray() << false;
        // Past the check, which would refuse it first: the transmission's own guard.
        QTest::newRow("line never fits")
            << QStringList{} << "A1\r\nA2\r\n" + QByteArray(5000, 'B') + "\r\nS9030000FC\r\n"
            << QStringList{"--force"} << 3
            << "Line 3 of the firmware file is 4096 bytes or longer and cannot be sent - please "
               "see Help"
            << QByteArray("l\rA1\rA2\r") << true;
    }
    void failedLoadsAreNeverConfirmed() {
        QFETCH(QStringList, simArgs);
        QFETCH(QByteArray, firmware);
        QFETCH(QStringList, extraArgs);
        QFETCH(int, exitCode);
        QFETCH(QString, message);
        QFETCH(QByteArray, received);
        QFETCH(bool, traced);
        const QString path = dir_.filePath("failing.s19");
        // The row before may have left a FIFO under this name. Opening that for writing would wait
        // for a reader, and mkfifo() would fail because the name exists.
        QFile::remove(path);
        if (firmware == "<fifo>") {
            QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        } else {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly) && f.write(firmware) == firmware.size());
        }
        SimProcess sim;
        const QString device = sim.start(simArgs);
        QVERIFY(!device.isEmpty());
        const QString trace = dir_.filePath("failing.trc");
        // A trace left by an earlier row would look like one written by this run. A missing file
        // has size 0 in the last check, the same as no trace.
        QFile::remove(trace);
        const CliRun run = runCli(
            QStringList{"--settings", emptySettings(), "--device", device, "--trace", trace, path} +
            extraArgs);
        QCOMPARE(run.exitCode, exitCode);
        QVERIFY2(run.err.contains(message.arg(path).toUtf8()), run.err.constData());
        // A file refused before the port opens leaves the device waiting for a loader: nothing
        // is coming to end it.
        if (!traced || sim.waitForFinished(5000) < 0) {
            sim.terminate();
        }
        // Read only after the simulator has ended, either by itself or by the terminate() above.
        // Latin-1 turns each character of the report back into one byte.
        const QByteArray got = sim.report().value("received").toString().toLatin1();
        // How many lines got through depends on timing in these rows, so the received bytes cannot
        // be compared as a whole. What is certain is that they begin with the load command.
        if (received == "<prefix>") {
            QVERIFY2(got.startsWith("l\r"), got.left(100).constData());
            QVERIFY(!got.contains(longFile().right(50)));
        } else {
            QCOMPARE(got, received);
        }
        // Compared in both directions: a file refused before the port opens must leave no trace,
        // and a load that began must leave one.
        QCOMPARE(QFileInfo(trace).size() > 0, traced);
    }

    // Without a wait limit a held transfer waits on, says so once, and SIGTERM ends it with
    // the port closed and the trace written.
    void heldTransferWaitsForThePerson() {
        SimProcess sim;
        const QString device = sim.start({"--rate", "38400", "--fifo", "64", "--no-xon"});
        QVERIFY(!device.isEmpty());
        const QString path = dir_.filePath("held.s19");
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(longFile());
        // Closing flushes the buffered data. The program started below would otherwise find a
        // shorter file.
        f.close();
        const QString trace = dir_.filePath("held.trc");
        QFile::remove(trace);
        // Started directly, not through runCli(), because the test has to send a signal while the
        // program is still running. The null device as standard input leaves nobody to answer a
        // question.
        QProcess cli;
        cli.setStandardInputFile(QProcess::nullDevice());
        cli.start(QStringLiteral(TQX_CLI_PATH),
                  {"--settings", emptySettings(), "--device", device, "--trace", trace, path});
        QVERIFY(cli.waitForStarted());
        QByteArray err;
        // The expression is evaluated again and again, so each pass adds the newly arrived text to
        // the earlier one. The phrase may come in two pieces and is still found.
        QTRY_VERIFY_WITH_TIMEOUT(
            (err += cli.readAllStandardError()).contains("holding the transfer"), 20000);
        QVERIFY2(err.contains("Ctrl-C stops the load"), err.constData());
        ::kill(pid_t(cli.processId()), SIGTERM);
        QVERIFY(cli.waitForFinished(10000));
        // A process killed by the signal would be reported as a crash. A normal exit with status 5
        // shows that the program caught SIGTERM and closed down by itself.
        QCOMPARE(cli.exitStatus(), QProcess::NormalExit);
        QCOMPARE(cli.exitCode(), 5);
        // What was written between the last poll and the exit is added first, so the count of one
        // covers the whole output.
        err += cli.readAllStandardError();
        QCOMPARE(err.count("holding the transfer"), 1);
        QVERIFY2(
            err.contains(
                ("Load stopped: the port is closed and the trace written to " + trace).toUtf8()),
            err.constData());
        QVERIFY(QFileInfo(trace).size() > 0);
    }

    void jsonEventsEndWithTheResult_data() {
        QTest::addColumn<QStringList>("simArgs");
        QTest::addColumn<QString>("outcome");
        QTest::addColumn<int>("exitCode");
        QTest::newRow("confirmed") << QStringList{} << "confirmed" << 0;
        // The result event spells this outcome with an underscore, while the log record of such a
        // load, checked in another test, has "device-error" with a hyphen.
        QTest::newRow("device error") << QStringList{"--error-after", "20"} << "device_error" << 1;
    }
    void jsonEventsEndWithTheResult() {
        QFETCH(QStringList, simArgs);
        QFETCH(QString, outcome);
        QFETCH(int, exitCode);
        SimProcess sim;
        const QString device = sim.start(simArgs);
        QVERIFY(!device.isEmpty());
        // Each row has a log of its own, named after its outcome, so the record read at the end
        // belongs to this run.
        const QString log = dir_.filePath(QStringLiteral("json-%1.jsonl").arg(outcome));
        const CliRun run = runCli({"--json", "--settings", emptySettings(), "--device", device,
                                   "--trace", dir_.filePath("json.trc"), "--log", log, firmware()});
        QCOMPARE(run.exitCode, exitCode);
        const QList<QJsonObject> events = jsonLines(run.out);
        QVERIFY2(!events.isEmpty(), run.out.constData());

        // The result has to be the last event, which lets a reader take it as the end of the
        // stream.
        const QJsonObject result = events.constLast();
        QCOMPARE(result.value("event").toString(), QStringLiteral("result"));
        QCOMPARE(result.value("schema").toInt(), 1);

        // Every event carries exactly the fields its example on the contract page shows.
        const QMap<QString, QJsonObject> examples = contractExamples();
        // keys() returns the names in sorted order, so the order of the fields on the page does
        // not matter. A field too many or too few, in the program or on the page, fails the
        // comparison.
        for (const QJsonObject& e : events) {
            const QString kind = e.value("event").toString();
            QVERIFY2(examples.contains(kind), qPrintable(kind + " is not on the contract page"));
            QCOMPARE(e.keys(), examples.value(kind).keys());
        }
        QCOMPARE(result.value("outcome").toString(), outcome);
        QCOMPARE(result.value("exit").toInt(), exitCode);
        // Both rows pass the go-ahead: the banner and the restart before it are the unit's words.
        QCOMPARE(result.value("device_text").toString(),
                 QStringLiteral("TQX520 boot monitor 3.2\\x0d\\x0areboot."));

        QStringList states;
        QByteArray output;
        int lastPercent = -1;
        qint64 lastFileBytes = 0;
        qint64 lastLines = 0;
        QList<qint64> progressMs;
        bool sawFile = false;
        // The last event, the result, is left out because it has been checked above and is none of
        // the kinds handled here.
        for (const QJsonObject& e : events.mid(0, events.size() - 1)) {
            const QString kind = e.value("event").toString();
            if (kind == "state") {
                states << e.value("state").toString();
            } else if (kind == "output") {
                // The pieces are joined before the search, since a phrase from the device may be
                // divided between two events. Each character of the JSON string stands for one
                // byte, which toLatin1() restores.
                output += e.value("data").toString().toLatin1();
            } else if (kind == "progress") {
                const int percent = e.value("percent").toInt();
                // The percentage may repeat, as several events can fall within one percent, but it
                // may not go back.
                QVERIFY(percent >= lastPercent && percent <= 100);
                QVERIFY(e.value("bytes").toInteger() > 0 && e.value("lines").toInteger() > 0);
                QVERIFY(e.contains("rate_bytes_per_s") && e.contains("elapsed_ms"));
                QCOMPARE(e.value("size").toInteger(), QFileInfo(firmware()).size());
                lastPercent = percent;
                lastFileBytes = e.value("file_bytes").toInteger();
                lastLines = e.value("lines").toInteger();
                progressMs << e.value("elapsed_ms").toInteger();
            } else if (kind == "file") {
                // The check's summary comes before anything else.
                QVERIFY(states.isEmpty() && output.isEmpty());
                QCOMPARE(e.value("format").toString(), QStringLiteral("S-record"));
                QCOMPARE(e.value("problem_count").toInt(), 0);
                // The number of records in the sample firmware, the same count that the text
                // progress lines show as 324 lines.
                QCOMPARE(e.value("records").toInt(), 324);
                QFile f(firmware());
                QVERIFY(f.open(QIODevice::ReadOnly));
                QCOMPARE(e.value("sha256").toString().toLatin1(),
                         QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256).toHex());
                sawFile = true;
            } else {
                // What is left may only be an error event. A "port" or "stalled" event in this
                // stream would fail here although the contract page knows both.
                QCOMPARE(kind, QStringLiteral("error"));
            }
        }
        // The three waiting and sending states must come in exactly this order, and lsReady must
        // close the list whether the load succeeded or failed.
        QCOMPARE(states.mid(0, 3),
                 (QStringList{"lsWaitForPrompt", "lsWaitForSndAck", "lsSendingFile"}));
        QCOMPARE(states.constLast(), QStringLiteral("lsReady"));
        QVERIFY(output.contains("file transfer...\r\n"));
        QVERIFY(sawFile);
        // Only a confirmed load must reach the full size. With the device error after 20 the
        // transfer ends wherever it was.
        if (exitCode == 0) {
            QCOMPARE(lastPercent, 100);
            QCOMPARE(lastFileBytes, QFileInfo(firmware()).size());
        }
        // Two progress events a second at most; the last one, held back or not, has the
        // load's final count.
        QVERIFY2(exitCode != 0 || progressMs.size() >= 3,
                 "too few progress events to show their spacing");
        // The step to the last event is left out, because that one is sent at the end whatever the
        // time. With events at 0, 500, 1000 and 1200 ms the first two steps are checked and the
        // final 200 ms is not.
        for (qsizetype i = 1; i + 1 < progressMs.size(); ++i) {
            QVERIFY2(progressMs[i] - progressMs[i - 1] >= 500,
                     qPrintable(QStringLiteral("progress at %1 ms and again at %2 ms")
                                    .arg(progressMs[i - 1])
                                    .arg(progressMs[i])));
        }
        const QList<QJsonObject> records = logRecords(log);
        QCOMPARE(records.size(), 1);
        // The last progress event and the log record are two reports of one load, and they must
        // agree on the lines sent, also after a failure.
        QCOMPARE(lastLines, records.constFirst().value("lines_sent").toInteger());
    }

    void contractPageExamplesParse() {
        // A page that cannot be opened or has a broken example gives an empty map, which fails the
        // comparison of names below. The expected names are in alphabetical order because that is
        // how the map returns its keys.
        const QMap<QString, QJsonObject> examples = contractExamples();
        QCOMPARE(examples.keys(), (QStringList{"error", "file", "output", "port", "progress",
                                               "result", "stalled", "state"}));
        QCOMPARE(examples.value("result").value("schema").toInt(), 1);
        for (auto it = examples.cbegin(); it != examples.cend(); ++it) {
            // An example that had nothing but its event name would say nothing about the fields.
            QVERIFY2(it.value().size() > 1, qPrintable(it.key()));
        }
    }

    void loadLogRecordsTheLoad_data() {
        QTest::addColumn<QStringList>("simArgs");
        QTest::addColumn<QString>("outcome");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("message");
        QTest::newRow("confirmed") << QStringList{} << "confirmed" << 0 << QString();
        QTest::newRow("device error") << QStringList{"--error-after", "20"} << "device-error" << 1
                                      << "Error sending file - please see Help";
    }
    void loadLogRecordsTheLoad() {
        QFETCH(QStringList, simArgs);
        QFETCH(QString, outcome);
        QFETCH(int, exitCode);
        QFETCH(QString, message);
        SimProcess sim;
        const QString device = sim.start(simArgs);
        QVERIFY(!device.isEmpty());
        const QString log = dir_.filePath(QStringLiteral("record-%1.jsonl").arg(exitCode));
        const QString trace = dir_.filePath(QStringLiteral("record.trc"));
        // Records are appended, so a file left from before would spoil the count of one.
        QFile::remove(log);
        const CliRun run =
            runCli({"--settings", emptySettings(), "--device", device, "--baud", "115200",
                    "--trace", trace, "--log", log, "--slot", "Bench A", firmware()});
        QCOMPARE(run.exitCode, exitCode);
        const QList<QJsonObject> records = logRecords(log);
        QCOMPARE(records.size(), 1);
        const QJsonObject r = records.constFirst();
        QCOMPARE(r.value("outcome").toString(), outcome);
        QCOMPARE(r.value("exit_code").toInt(), exitCode);
        QCOMPARE(r.value("slot").toString(), QStringLiteral("Bench A"));
        QCOMPARE(r.value("device").toString(), device);
        // A pseudo-terminal has no USB adapter behind it. The field is still there, with null as
        // its value.
        QVERIFY(r.value("usb").isNull()); // a pseudo-terminal
        QCOMPARE(r.value("baud").toInt(), 115200);
        QCOMPARE(r.value("trace").toString(), trace);
        const QJsonObject fw = r.value("firmware").toObject();
        QCOMPARE(fw.value("path").toString(), QFileInfo(firmware()).absoluteFilePath());
        QCOMPARE(fw.value("size").toInteger(), QFileInfo(firmware()).size());
        QFile file(firmware());
        QVERIFY(file.open(QIODevice::ReadOnly));
        // The whole file as checked, however much of it went out.
        QCOMPARE(fw.value("sha256").toString().toLatin1(),
                 QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256).toHex());
        // Compared as a JSON value and not through toBool(), because toBool() also gives false for
        // a field that is missing.
        QCOMPARE(fw.value("changed"), QJsonValue(false));
        QCOMPARE(r.value("message").toString(), message);
        QCOMPARE(r.value("device_text").toString(),
                 QStringLiteral("TQX520 boot monitor 3.2\\x0d\\x0areboot."));
        // The millisecond format is needed here: the duration below is computed from both times
        // and would not match if they were cut to seconds.
        const QDateTime start =
            QDateTime::fromString(r.value("start").toString(), Qt::ISODateWithMs);
        const QDateTime end = QDateTime::fromString(r.value("end").toString(), Qt::ISODateWithMs);
        QVERIFY(start.isValid() && end.isValid() && start <= end);
        QVERIFY(r.value("start").toString().endsWith('Z'));
        // The duration must be exactly the difference of the two recorded times: 1250 ms apart
        // gives 1.25.
        QCOMPARE(r.value("seconds").toDouble(), start.msecsTo(end) / 1000.0);

        QVERIFY(sim.waitForFinished(10000) >= 0);
        const qint64 received = sim.report().value("firmware_lines").toInteger();
        // After a device error the program may have sent lines that the device no longer took, so
        // its count may be higher than the simulator's, never lower. For a confirmed load both are
        // equal.
        QVERIFY(r.value("lines_sent").toInteger() >= received);
        if (exitCode == 0) {
            QCOMPARE(r.value("lines_sent").toInteger(), received);
        }
        QVERIFY(r.value("bytes_sent").toInteger() > 0);
    }

    // The unit's serial, given or found in the banner, in the record and the result event.
    void unitSerialInTheRecord_data() {
        QTest::addColumn<QStringList>("simArgs");
        QTest::addColumn<QStringList>("cliArgs");
        QTest::addColumn<QString>("serial"); // empty: none
        QTest::addColumn<QString>("source");
        // The brackets mark the part that becomes the serial: the run of non-blank characters
        // after "S/N ".
        const QString fromBanner = QStringLiteral("S/N (\\S+)");
        // The blanks around the given serial are part of the test: they are removed before it is
        // recorded.
        QTest::newRow("given") << QStringList{} << QStringList{"--unit-serial", " TQX-7 "}
                               << "TQX-7"
                               << "given";
        QTest::newRow("from the banner")
            << QStringList{"--serial", "TQX-000123"}
            << QStringList{"--serial-from-banner", fromBanner} << "TQX-000123"
            << "banner";
        // The source can be named by the caller and then takes the place of the word "given" in
        // the record.
        QTest::newRow("scanned at a station")
            << QStringList{} << QStringList{"--unit-serial", "TQX-8", "--serial-source", "scan"}
            << "TQX-8"
            << "scan";
        QTest::newRow("given wins over the banner")
            << QStringList{"--serial", "TQX-000123"}
            << QStringList{"--serial-from-banner", fromBanner, "--unit-serial", "LABEL-9"}
            << "LABEL-9"
            << "given";
        // An expression that finds nothing does not fail the load. The exit status is still 0, and
        // both fields are null.
        QTest::newRow("banner without one")
            << QStringList{} << QStringList{"--serial-from-banner", fromBanner} << ""
            << "";
        // Here the device is given a serial, but without the option to look for one the program
        // records none.
        QTest::newRow("none") << QStringList{"--serial", "TQX-000123"} << QStringList{} << ""
                              << "";
    }
    void unitSerialInTheRecord() {
        QFETCH(QStringList, simArgs);
        QFETCH(QStringList, cliArgs);
        QFETCH(QString, serial);
        QFETCH(QString, source);
        SimProcess sim;
        const QString device = sim.start(simArgs);
        QVERIFY(!device.isEmpty());
        const QString log =
            dir_.filePath(QStringLiteral("unit-%1.jsonl").arg(QTest::currentDataTag()));
        const CliRun run =
            runCli(QStringList{"--settings", emptySettings(), "--device", device, "--baud",
                               "115200", "--log", log, "--json", firmware()} +
                   cliArgs);
        QCOMPARE(run.exitCode, 0);
        // A missing serial is expected as JSON null, not as an empty string. The same object is
        // compared with the log record and with the result event, so the two cannot drift apart.
        const QJsonValue expected(
            QJsonObject{{"serial", serial.isEmpty() ? QJsonValue() : QJsonValue(serial)},
                        {"serial_source", source.isEmpty() ? QJsonValue() : QJsonValue(source)}});
        const QList<QJsonObject> records = logRecords(log);
        QCOMPARE(records.size(), 1);
        QCOMPARE(records.constFirst().value("unit"), expected);
        const QList<QJsonObject> events = jsonLines(run.out);
        QVERIFY(!events.isEmpty());
        QCOMPARE(events.constLast().value("event").toString(), QStringLiteral("result"));
        QCOMPARE(events.constLast().value("unit"), expected);
    }

    // A serial or an expression that cannot be used ends the run before anything is opened,
    // naming the option (every such refusal is a row of tst_cli_command).
    void unitOptionsRefused_data() {
        QTest::addColumn<QStringList>("args");
        // The serial holds the escape character U+001B followed by text that a terminal would take
        // as a command.
        QTest::newRow("serial with a control character")
            << QStringList{"--unit-serial", QStringLiteral("A1\u001b[2J")};
    }
    void unitOptionsRefused() {
        QFETCH(QStringList, args);
        const QString log = dir_.filePath(QStringLiteral("refused-unit.jsonl"));
        const CliRun run = runCli(QStringList{"--settings", emptySettings(), "--device",
                                              "/nonexistent-tty", "--log", log, firmware()} +
                                  args);
        QCOMPARE(run.exitCode, 64);
        QVERIFY2(run.err.contains(args.constFirst().toLatin1()), run.err.constData());
        // The refused text must not reach the terminal raw, so no escape character may appear in
        // the message. Two line feeds mean exactly two lines.
        QVERIFY2(!run.err.contains('\x1b') && run.err.count('\n') == 2, run.err.constData());
        // The refusal comes before the log is opened, unlike a load that fails later and leaves a
        // record.
        QVERIFY(!QFileInfo::exists(log));
    }

    // A file changed while it is sent: the device gets the file as it was checked, whole, and
    // the record names those bytes and says that the file changed.
    void recordKeepsTheCheckedFile() {
        SimProcess sim;
        // The limited rate keeps the transfer going long enough for the file to be changed in the
        // middle of it.
        const QString device = sim.start({"--rate", "115200"});
        QVERIFY(!device.isEmpty());
        const QString path = dir_.filePath(QStringLiteral("changing.s19"));
        const QByteArray checked = longFile();
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(checked) == checked.size());
        file.close();
        const QString log = dir_.filePath(QStringLiteral("changing.jsonl"));
        QProcess cli;
        cli.setStandardInputFile(QProcess::nullDevice());
        cli.start(QStringLiteral(TQX_CLI_PATH),
                  {"--json", "--settings", emptySettings(), "--device", device, "--trace",
                   dir_.filePath("changing.trc"), "--log", log, path});
        QByteArray out;
        // The first progress event shows that the file has been checked and its lines are going
        // out. A change made before that could have been part of the checked contents.
        QTRY_VERIFY_WITH_TIMEOUT((out += cli.readAllStandardOutput()).contains("\"progress\""),
                                 15000);
        // The added record changes both the size and the hash, so the comparisons below tell the
        // checked file from the one now on disk.
        QVERIFY(file.open(QIODevice::Append) && file.write("S5030001FB\r\n") > 0);
        file.close();
        QVERIFY(cli.waitForFinished(30000));
        QCOMPARE(cli.exitCode(), 0); // the checked bytes went out, whole
        QVERIFY(sim.waitForFinished(10000) >= 0);
        // What the device should have: the load command, each line ended by CR alone where the
        // file has CR and LF, and the closing "!\r". replace() works in place, so it is given a
        // copy.
        QCOMPARE(sim.report().value("received").toString().toLatin1(),
                 "l\r" + QByteArray(checked).replace("\r\n", "\r") + "!\r");
        const QList<QJsonObject> records = logRecords(log);
        QCOMPARE(records.size(), 1);
        const QJsonObject fw = records.constFirst().value("firmware").toObject();
        QCOMPARE(fw.value("sha256").toString().toLatin1(),
                 QCryptographicHash::hash(checked, QCryptographicHash::Sha256).toHex());
        QCOMPARE(fw.value("size").toInteger(), checked.size());
        // Comparing with a JSON true also fails when the field is absent.
        QCOMPARE(fw.value("changed"), QJsonValue(true));
    }

    // A reader of the events that goes away (a station killed) never ends the load: it runs to
    // its end, exits with its own status, and leaves its record and trace.
    void lostOutputNeverStopsTheLoad() {
        SimProcess sim;
        const QString device = sim.start({"--rate", "115200"});
        QVERIFY(!device.isEmpty());
        const QString log = dir_.filePath(QStringLiteral("orphan.jsonl"));
        const QString trace = dir_.filePath(QStringLiteral("orphan.trc"));
        QFile::remove(log);
        QFile::remove(trace);
        // The events go into a FIFO whose only reader goes away once the load is under way.
        const QString fifo = dir_.filePath(QStringLiteral("orphan.fifo"));
        QFile::remove(fifo);
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        // Without O_NONBLOCK this open would wait for a writer, and the program that writes is
        // started only later. O_CLOEXEC keeps the descriptor out of the child: if the program
        // inherited it, the FIFO would still have a reader after the close below and the loss
        // would never be noticed.
        int reader = ::open(QFile::encodeName(fifo).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        QVERIFY(reader >= 0);
        // The guard closes the descriptor when a check fails early. It holds the variable by
        // reference, so setting it to -1 after the normal close prevents a second close.
        const auto closeReader = qScopeGuard([&reader] {
            if (reader >= 0) {
                ::close(reader);
            }
        });
        QProcess cli;
        cli.setStandardInputFile(QProcess::nullDevice());
        cli.setStandardOutputFile(fifo);
        cli.start(QStringLiteral(TQX_CLI_PATH),
                  {"--json", "--settings", emptySettings(), "--device", device, "--trace", trace,
                   "--log", log, firmware()});
        QByteArray out;
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                // Run anew on each poll. A read returns -1 when no data is waiting and 0 when no
                // writer has the FIFO open, and in both cases nothing is added.
                char buf[4096];
                const ssize_t got = ::read(reader, buf, sizeof buf);
                out += QByteArray(buf, got > 0 ? qsizetype(got) : 0);
                return out.contains("\"lsSendingFile\"");
            }(),
            15000);
        ::close(reader);
        reader = -1;
        QVERIFY(cli.waitForFinished(30000));
        // Writing to a FIFO without a reader raises SIGPIPE, which ends a process by default. A
        // normal exit with status 0 shows that the program outlived it.
        QCOMPARE(cli.exitStatus(), QProcess::NormalExit);
        QCOMPARE(cli.exitCode(), 0);
        const QList<QJsonObject> records = logRecords(log);
        QCOMPARE(records.size(), 1);
        QCOMPARE(records.constFirst().value("outcome").toString(), QStringLiteral("confirmed"));
        QVERIFY(QFileInfo(trace).size() > 0);
    }

    // A log that cannot be written is told once, and the run's outcome is the load's own.
    void unwritableLogNeverStopsTheLoad() {
        SimProcess sim;
        const QString device = sim.start({});
        QVERIFY(!device.isEmpty());
        // The folders in this path do not exist, so the log can be neither opened nor created.
        const QString log = dir_.filePath("no/such/folder/loads.jsonl");
        const CliRun run =
            runCli({"--json", "--settings", emptySettings(), "--device", device, "--trace",
                    dir_.filePath("unwritable.trc"), "--log", log, firmware()});
        QCOMPARE(run.exitCode, 0);
        // The message appears once, not once for each attempt to write, and the exit status above
        // is still that of a confirmed load.
        QCOMPARE(run.err.count("cannot be written"), 1);
        // A program reading the events learns it from the result too.
        const QList<QJsonObject> events = jsonLines(run.out);
        QVERIFY(!events.isEmpty());
        const QJsonObject record = events.constLast().value("record").toObject();
        QCOMPARE(record.value("log").toString(), log);
        QCOMPARE(record.value("written"), QJsonValue(false));
        // The system's own words for the error ENOENT.
        QCOMPARE(record.value("problem").toString(), QStringLiteral("No such file or directory"));
    }

    // Many loads ending at once, all appending to one log: every record whole, none lost.
    void parallelRecordsNeverInterleave() {
        const QString log = dir_.filePath(QStringLiteral("parallel.jsonl"));
        QFile::remove(log);
        constexpr int kRuns = 24;
        // QProcess can be neither copied nor moved, so the vector holds pointers to the processes.
        std::vector<std::unique_ptr<QProcess>> runs;
        for (int i = 0; i < kRuns; ++i) {
            auto cli = std::make_unique<QProcess>();
            cli->setStandardInputFile(QProcess::nullDevice());
            // Error text goes straight to the test's own stderr, where it can be read when a run
            // misbehaves.
            cli->setProcessChannelMode(QProcess::ForwardedErrorChannel);
            // Long slot names make records of several pages, where interleaving would show.
            const QString slot =
                QStringLiteral("slot %1 ").arg(i) + QString(9000, QLatin1Char('x'));
            // The device does not exist, so each run fails quickly with status 4 and writes its
            // record then. That brings many appends close together without any simulator.
            cli->start(QStringLiteral(TQX_CLI_PATH),
                       {"--settings", emptySettings(), "--device", "/nonexistent/tty", "--trace",
                        dir_.filePath("parallel.trc"), "--log", log, "--slot", slot, firmware()});
            runs.push_back(std::move(cli));
        }
        // All processes have been started before the first wait, which is what lets them overlap.
        for (auto& cli : runs) {
            QVERIFY(cli->waitForFinished(30000));
            QCOMPARE(cli->exitCode(), 4);
        }
        const QList<QJsonObject> records = logRecords(log);
        QCOMPARE(records.size(), kRuns);
        QSet<QString> slotNames;
        for (const QJsonObject& r : records) {
            QCOMPARE(r.value("outcome").toString(), QStringLiteral("port-error"));
            // Takes the first two words of the slot, so "slot 7 xxx..." becomes "slot 7". As many
            // different names as runs means that no record was lost or written twice.
            slotNames.insert(r.value("slot").toString().section(QLatin1Char(' '), 0, 1));
        }
        QCOMPARE(slotNames.size(), kRuns);
    }

    void progressLinesWithoutATerminal() {
        SimProcess sim;
        const QString device = sim.start({});
        QVERIFY(!device.isEmpty());
        const CliRun run = runCli({"--settings", emptySettings(), "--device", device, "--trace",
                                   dir_.filePath("lines.trc"), firmware()});
        QCOMPARE(run.exitCode, 0);
        // With stderr on a pipe the progress must be plain lines. A carriage return or an escape
        // character would belong to the bar that is redrawn on a terminal.
        QVERIFY2(!run.err.contains('\r') && !run.err.contains('\033'), run.err.constData());
        QStringList sent;
        for (const QByteArray& line : run.err.split('\n')) {
            if (line.startsWith("Sent ")) {
                // In "Sent 10%: ..." the percent sign is at index 7, so the two characters from
                // index 5 are taken, giving "10".
                sent << QString::fromLatin1(line.mid(5, line.indexOf('%') - 5));
            }
        }
        QCOMPARE(sent, (QStringList{"10", "20", "30", "40", "50", "60", "70", "80", "90", "100"}));
        // The file's bytes against its size; the summary first, the outcome last.
        QVERIFY2(run.err.contains("Sent 100%: 24536 of 24536 bytes, 324 lines, "),
                 run.err.constData());
        QVERIFY(run.err.startsWith(firmware().toUtf8() + ": S-record, 324 records, "));
        QVERIFY(run.err.trimmed().split('\n').constLast().startsWith(
            "Load confirmed by the device after 0:"));
        // An LF-only twin counts its own line ends, so it too ends at its size.
        QFile original(firmware());
        QVERIFY(original.open(QIODevice::ReadOnly));
        // The twin is one byte shorter for each line end, so progress that assumed two bytes for
        // each would run past the file's size and miss 100%.
        const QByteArray lfText = original.readAll().replace("\r\n", "\n");
        const QString lfPath = dir_.filePath(QStringLiteral("lf-only.s19"));
        QFile lfFile(lfPath);
        QVERIFY(lfFile.open(QIODevice::WriteOnly) && lfFile.write(lfText) == lfText.size());
        lfFile.close();
        SimProcess lfSim;
        const QString lfDevice = lfSim.start({});
        QVERIFY(!lfDevice.isEmpty());
        const CliRun lf = runCli({"--settings", emptySettings(), "--device", lfDevice, "--trace",
                                  dir_.filePath("lf.trc"), lfPath});
        QCOMPARE(lf.exitCode, 0);
        const QByteArray lfSize = QByteArray::number(lfText.size());
        QVERIFY2(lf.err.contains("Sent 100%: " + lfSize + " of " + lfSize + " bytes, 324 lines, "),
                 lf.err.constData());
        const CliRun quiet = runCli(
            {"--quiet", "--settings", emptySettings(), "--device", "/nonexistent/tty", firmware()});
        QCOMPARE(quiet.exitCode, 4);
        QVERIFY(!quiet.err.contains("Sent "));
    }

    // The rate follows the line, not the first kilobytes that vanish into the buffers at once
    // (a pseudo-terminal takes some 20 KB): at 115200 bit/s the line carries 11520 bytes a
    // second at most.
    void rateFollowsTheLine() {
        const QString path = dir_.filePath(QStringLiteral("rate.s19"));
        {
            QFile f(path);
            // The inner block ends the life of the file object, which writes out and closes the
            // file before the program reads it.
            QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            for (int i = 0; i < 900; ++i) { // 32 data bytes a record, 78 bytes a line
                // The count byte is hexadecimal 23, or 35: two address bytes, 32 data bytes and
                // the checksum. The address grows by 32 a record and ends at 899 * 32 = 28768,
                // hexadecimal 7060, which still fits the four digits of an S1 record.
                QByteArray body = QByteArray::fromHex(
                    QByteArray("23") + QByteArray::number(i * 32, 16).rightJustified(4, '0'));
                body += QByteArray(32, char(i));
                int sum = 0;
                for (char c : body) {
                    sum += static_cast<unsigned char>(c);
                }
                // The checksum is the complement of the low byte of the sum over count, address
                // and data. In the first record only the count is not zero, so the sum is 23 and
                // the checksum DC.
                body += char(~sum & 0xFF);
                f.write("S1" + body.toHex().toUpper() + "\r\n");
            }
            f.write("S9030000FC\r\n");
        }
        // Makes sure the generated records are sound. A mistake in them would otherwise show up
        // below as a refused load with no hint at the cause.
        QCOMPARE(runCli({"--check", path}).exitCode, 0);
        SimProcess sim;
        const QString device = sim.start({"--rate", "115200"});
        QVERIFY(!device.isEmpty());
        const CliRun run = runCli({"--settings", emptySettings(), "--device", device, "--baud",
                                   "115200", "--trace", dir_.filePath("rate.trc"), path});
        QCOMPARE(run.exitCode, 0);
        QList<int> rates;
        for (const QByteArray& line : run.err.split('\n')) {
            const qsizetype end = line.indexOf(" bytes/s");
            // Lines whose rate is still shown as a dash are passed over, since there is no number
            // to read yet.
            if (line.startsWith("Sent ") && end > 0 && !line.mid(0, end).endsWith('-')) {
                // The rate is the word just before " bytes/s": the search goes back from there to
                // the previous blank, and the number starts one place after it.
                const qsizetype from = line.lastIndexOf(' ', end - 1) + 1;
                rates << line.mid(from, end - from).toInt();
            }
        }
        // Guards the loop below, which would pass without checking anything if no line had shown a
        // rate.
        QVERIFY2(rates.size() >= 3, run.err.constData());
        for (int rate : rates) {
            // The lower bound matters too: a rate counted over too long a time would stay under
            // the ceiling and still be wrong.
            QVERIFY2(rate >= 8000 && rate <= 11520, run.err.constData());
        }
    }

    // defaults < settings file < options: the file names the port (mapped through its own
    // [Ports] section) and the firmware; then a file whose firmware does not exist, where the
    // command line names one that does.
    void settingsPrecedence() {
        SimProcess sim;
        const QString device = sim.start({});
        QVERIFY(!device.isEmpty());
        // The file gives port 7, and its [Ports] section ties COM7 to the simulator's device. The
        // run below names neither a device nor a firmware, so it can succeed only with what stands
        // here.
        const QString settings = settingsFile(
            "precedence.ini",
            "[Settings]\r\nPort=7\r\nBaudRate=115200\r\nFilename=" + QFile::encodeName(firmware()) +
                "\r\n[Ports]\r\nCOM7=" + device.toLocal8Bit() + "\r\n");
        const CliRun fromFile = runCli({"--settings", settings, "--trace", dir_.filePath("p.trc")});
        QCOMPARE(fromFile.exitCode, 0); // the file's firmware, on the file's port
        QVERIFY(fromFile.out.contains("TQX520"));

        SimProcess sim2;
        const QString device2 = sim2.start({});
        QVERIFY(!device2.isEmpty());
        QFile::remove(settings);
        // Both entries that this file selects lead nowhere: COM7 and the firmware do not exist.
        // Exit status 0 therefore needs the port and the file from the command line to win, while
        // COM8 is still looked up in the [Ports] section.
        const QString settings2 =
            settingsFile("precedence.ini", "[Settings]\r\nPort=7\r\nFilename=/nonexistent/x.s19\r\n"
                                           "[Ports]\r\nCOM7=/nonexistent/tty7\r\nCOM8=" +
                                               device2.toLocal8Bit() + "\r\n");
        const CliRun overridden = runCli({"--settings", settings2, "--port", "8", "--trace",
                                          dir_.filePath("p.trc"), firmware()});
        QCOMPARE(overridden.exitCode, 0);

        // Port 0 and nobody to ask: say how to name one.
        const CliRun none =
            runCli({"--settings", settingsFile("none.ini", "[Settings]\nPort=0\n"), firmware()});
        QCOMPARE(none.exitCode, 4);
        QVERIFY2(none.err.contains("--port N") && none.err.contains("--device PATH"),
                 none.err.constData());
    }

    void listPortsNeverFails() {
        const CliRun table = runCli({"--list-ports", "--settings", emptySettings()});
        QCOMPARE(table.exitCode, 0);
        // The machine running the test may have serial ports or none, so either answer is
        // accepted.
        QVERIFY(table.out.contains("PORT") || table.out.contains("No serial port"));
        const CliRun json = runCli({"--list-ports", "--json", "--settings", emptySettings()});
        QCOMPARE(json.exitCode, 0);
        // With no ports the list is empty and nothing is checked, which is a valid outcome here.
        for (const QJsonObject& port : jsonLines(json.out)) {
            QCOMPARE(port.value("event").toString(), QStringLiteral("port"));
            QVERIFY(!port.value("device").toString().isEmpty());
        }
        // A [Ports] entry pointing at a pseudo-terminal is listed under its number.
        SimProcess sim;
        const QString device = sim.start({"--sessions", "0", "--timeout", "20"});
        QVERIFY(!device.isEmpty());
        // Listing needs only the path from the settings file. A pseudo-terminal is no hardware
        // port, so the entry is what puts it in the table.
        const CliRun mapped =
            runCli({"--list-ports", "--settings",
                    settingsFile("ports.ini", "[Ports]\nCOM42=" + device.toLocal8Bit() + "\n")});
        QCOMPARE(mapped.exitCode, 0);
        QVERIFY2(mapped.out.contains("COM42") && mapped.out.contains(device.toLocal8Bit()),
                 mapped.out.constData());
    }

    void interruptEndsTheLoadCleanly() {
        SimProcess sim;
        const QString device = sim.start({"--rate", "9600"}); // about 25 s for the sample
        QVERIFY(!device.isEmpty());
        const QString trace = dir_.filePath("interrupted.trc");
        QFile::remove(trace);
        QProcess cli;
        cli.setStandardInputFile(QProcess::nullDevice());
        cli.start(QStringLiteral(TQX_CLI_PATH), {"--json", "--settings", emptySettings(),
                                                 "--device", device, "--trace", trace, firmware()});
        QVERIFY(cli.waitForStarted());
        QByteArray out;
        // The signal is sent only after the first progress event, so it meets a transfer that is
        // really under way.
        QTRY_VERIFY_WITH_TIMEOUT((out += cli.readAllStandardOutput()).contains("\"progress\""),
                                 15000);
        ::kill(pid_t(cli.processId()), SIGINT);
        QVERIFY(cli.waitForFinished(10000));
        QCOMPARE(cli.exitStatus(), QProcess::NormalExit);
        QCOMPARE(cli.exitCode(), 5);
        // The rest is read before the parsing. The text polled so far may end in the middle of a
        // line, and jsonLines() gives back nothing when a line is broken.
        out += cli.readAllStandardOutput();
        const QList<QJsonObject> events = jsonLines(out);
        QVERIFY(!events.isEmpty());
        // Even an interrupted run ends its event stream with a result, and the trace is written as
        // well.
        QCOMPARE(events.constLast().value("outcome").toString(), QStringLiteral("interrupted"));
        QVERIFY(QFileInfo(trace).size() > 0);
    }

    // With stderr on a terminal the progress is one line redrawn in place, to 100%.
    void liveBarOnATerminal() {
        // The test holds the master side of a pseudo-terminal. O_NOCTTY keeps it from becoming the
        // test's controlling terminal.
        const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
        QVERIFY(master >= 0);
        const auto closeMaster = qScopeGuard([master] { ::close(master); });
        // Both calls are required before the other side can be opened, which happens when the
        // program starts.
        QVERIFY(::grantpt(master) == 0 && ::unlockpt(master) == 0);
        ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
        SimProcess sim;
        const QString device = sim.start({});
        QVERIFY(!device.isEmpty());
        QProcess cli;
        cli.setStandardInputFile(QProcess::nullDevice());
        // Pointing stderr at the slave side by its path makes it a real terminal for the program.
        // ptsname() returns a shared buffer, which is copied into the string at once.
        cli.setStandardErrorFile(QString::fromLocal8Bit(::ptsname(master)));
        cli.start(QStringLiteral(TQX_CLI_PATH), {"--settings", emptySettings(), "--device", device,
                                                 "--trace", dir_.filePath("bar.trc"), firmware()});
        QByteArray shown;
        QDeadlineTimer deadline(30000);
        // Drain the terminal as the program writes, or it would block on a full one.
        while (!deadline.hasExpired()) {
            // The wait also serves as the pause of the loop. It comes before the reading, so when
            // it reports the end, the program's last output is still drained before the loop is
            // left.
            const bool finished = cli.waitForFinished(50);
            char buf[4096];
            // The master was made non-blocking, so read() returns -1 once nothing is waiting and
            // the inner loop ends.
            for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) {
                shown.append(buf, n);
            }
            // waitForFinished() also returns false for a process that is no longer running, so the
            // state is asked as well. Otherwise the loop could go on until the deadline.
            if (finished || cli.state() == QProcess::NotRunning) {
                break;
            }
        }
        QCOMPARE(cli.exitCode(), 0);
        QVERIFY2(shown.contains("\r[") && shown.contains("] 100%"), shown.right(400).constData());
        QVERIFY(shown.contains("24536/24536 bytes") && shown.contains(" B/s") &&
                shown.contains("elapsed") && shown.contains("left"));
        // The bar replaces the lines printed for each tenth. Both at once would break the redrawn
        // line.
        QVERIFY(!shown.contains("Sent 10%"));
    }

    // A file the check finds a problem in never reaches the device, unless --force says so.
    void checkBeforeTheLoad_data() {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<bool>("force");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("simOutcome");
        QTest::addColumn<QString>("message");
        // The second record is wrong on purpose. Its bytes 07, 00, 00, DE, AD, BE and EF add up to
        // hexadecimal 33F, and the complement of the low byte 3F is C0, while the record ends in
        // 66.
        const QByteArray bad = "S00600004844521B\r\nS1070000DEADBEEF66\r\nS9030000FC\r\n";
        QTest::newRow("problem: nothing sent")
            << bad << false << 3 << "interrupted" // by the test, never opened
            << "line 2: checksum is 66, the record's bytes add up to C0";
        // With the option the problem is still reported but no longer stops the load, and the
        // device acknowledges the file.
        QTest::newRow("problem, --force: loaded") << bad << true << 0 << "acknowledged"
                                                  << "Loading it anyway";
        QTest::newRow("LF line ends are no problem")
            << QByteArray("S00600004844521B\nS1070000DEADBEEFC0\nS9030000FC\n") << false << 0
            << "acknowledged"
            << "LF line ends";
    }
    void checkBeforeTheLoad() {
        QFETCH(QByteArray, file);
        QFETCH(bool, force);
        QFETCH(int, exitCode);
        QFETCH(QString, simOutcome);
        QFETCH(QString, message);
        const QString path = dir_.filePath(QStringLiteral("checked.s19"));
        {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write(file);
        }
        SimProcess sim;
        const QString device = sim.start({"--timeout", "20"});
        QVERIFY(!device.isEmpty());
        QStringList args{"--settings", emptySettings(), "--device",
                         device,       "--trace",       dir_.filePath("checked.trc"),
                         path};
        if (force) {
            args.prepend("--force");
        }
        const CliRun run = runCli(args);
        QCOMPARE(run.exitCode, exitCode);
        QVERIFY2(run.err.contains(message.toUtf8()), run.err.constData());
        if (exitCode != 0) {
            // The refusal has to name the option that would override it.
            QVERIFY(run.err.contains("--force"));
            QVERIFY(run.err.trimmed().endsWith("Load failed: the firmware file has problems, "
                                               "nothing was sent (after 0:00)"));
            // Nothing was sent, so the simulator is still waiting for a loader and has to be ended
            // by the test. Its outcome is then "interrupted".
            sim.terminate();
        } else {
            sim.waitForFinished(10000);
        }
        const QJsonObject report = sim.report();
        QCOMPARE(report.value("outcome").toString(), simOutcome);
        if (exitCode != 0) {
            // Not a single byte may have arrived: the check comes before the device is spoken to.
            QCOMPARE(report.value("received_count").toInt(), 0);
        }
    }

    void checkWithoutADevice_data() {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QStringList>("lines"); // stdout after the summary line
        QTest::newRow("good") << QByteArray(
                                     "S00600004844521B\r\nS1070000DEADBEEFC0\r\nS9030000FC\r\n")
                              << 0 << QStringList{};
        // The checksums are right, but the last record is a data record. The problem is reported
        // at that line, as there is no later one to name.
        QTest::newRow("one problem")
            << QByteArray("S00600004844521B\r\nS1070000DEADBEEFC0\r\n") << 3
            << QStringList{"line 2: the file ends without an end record (S7, S8 or S9)"};
        QByteArray many;
        QStringList first;
        // All 25 records are bad, but only the first 20 are expected by name. The line added below
        // accounts for the other 5, so the output has 21 lines after the summary.
        for (int i = 1; i <= 25; ++i) {
            many += "S1070000DEADBEEF00\r\n";
            if (i <= 20) {
                first << QStringLiteral("line %1: checksum is 00, the record's bytes add up to C0")
                             .arg(i);
            }
        }
        many += "S9030000FC\r\n";
        QTest::newRow("the first 20 problems, then a count")
            << many << 3 << (first << "... and 5 more problems (25 in all)");
    }
    void checkWithoutADevice() {
        QFETCH(QByteArray, file);
        QFETCH(int, exitCode);
        QFETCH(QStringList, lines);
        const QString path = dir_.filePath(QStringLiteral("only-checked.s19"));
        {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write(file);
        }
        const CliRun run = runCli({"--check", path});
        QCOMPARE(run.exitCode, exitCode);
        QStringList out = QString::fromUtf8(run.out).split(u'\n', Qt::SkipEmptyParts);
        QVERIFY(!out.isEmpty());
        // Takes the summary off the list, so that what remains can be compared as a whole with the
        // expected problem lines.
        QVERIFY2(out.takeFirst().startsWith(path + ": S-record, "), run.out.constData());
        QCOMPARE(out, lines);

        // The same file again as JSON must give the same exit status, and a single event.
        const CliRun json = runCli({"--json", "--check", path});
        QCOMPARE(json.exitCode, exitCode);
        const QList<QJsonObject> events = jsonLines(json.out);
        QCOMPARE(events.size(), 1);
        QCOMPARE(events[0].value("event").toString(), QStringLiteral("file"));
        // The expected count cannot be the number of text lines, since the long list is cut: its
        // 21 lines stand for 25 problems. The three rows are told apart by the exit status and by
        // whether there is just one line.
        QCOMPARE(events[0].value("problem_count").toInt(), exitCode == 0       ? 0
                                                           : lines.size() == 1 ? 1
                                                                               : 25);

        // A missing file has the same status 3 as a file with problems, so the message has to tell
        // the two apart.
        const CliRun missing = runCli({"--check", path + ".missing"});
        QCOMPARE(missing.exitCode, 3);
        QVERIFY(missing.err.contains("File not found"));
    }

    // Exit 64 and the pointer to --help; the parser's refusals are rows of tst_cli_command.
    void usageErrors_data() {
        QTest::addColumn<QStringList>("args");
        QTest::newRow("unknown option") << QStringList{"--bogus"};
        QTest::newRow("settings file missing") << QStringList{"--settings", "/nonexistent.ini"};
    }
    void usageErrors() {
        QFETCH(QStringList, args);
        const CliRun run = runCli(args);
        // Status 64 is kept for wrong usage and stays apart from the statuses that describe a
        // load.
        QCOMPARE(run.exitCode, 64);
        QVERIFY(run.err.contains("--help"));
        // The complaint goes to stderr alone. A script that reads stdout gets nothing it could
        // take for a result.
        QVERIFY(run.out.isEmpty());
    }

    void helpAndVersion() {
        const CliRun help = runCli({"--help"});
        QCOMPARE(help.exitCode, 0);
        QVERIFY(help.out.contains("tqx520-sim --link /tmp/tqx &"));
        QVERIFY(help.out.contains("--list-ports"));
        const CliRun version = runCli({"--version"});
        QCOMPARE(version.exitCode, 0);
        // The built program is portable: its files are beside it.
        const QByteArray bin = QFileInfo(QStringLiteral(TQX_CLI_PATH)).absolutePath().toLocal8Bit();
        const QList<QByteArray> lines = version.out.trimmed().split('\n');
        // The number and order of the lines are fixed here, because scripts may pick a line by its
        // position.
        QCOMPARE(lines.size(), 4);
        QCOMPARE(lines[0], QByteArray("tqxload-cli 2.10"));
        QVERIFY2(lines[1].startsWith("Settings file: " + bin + "/TQXLoad.ini"), lines[1]);
        QCOMPARE(lines[2], "Trace folder: " + bin);
        QVERIFY2(lines[3].startsWith("Trusted key folder: /") && lines[3].endsWith("/trusted-keys"),
                 lines[3]);
    }

    // A settings file that is there but cannot be read is said on stderr, never waited for;
    // the run goes on with the defaults (here the port 65537, which is no port, is not COM1).
    void unreadableSettingsReported_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QByteArray>("reason");
        QTest::newRow("fifo") << "fifo" << QByteArray("(it is not a regular file)");
        QTest::newRow("over 1 MiB")
            << "large" << QByteArray("(it is larger than 1 MiB, so not a settings file)");
    }
    void unreadableSettingsReported() {
        QFETCH(QString, kind);
        QFETCH(QByteArray, reason);
        const QString path = dir_.filePath(kind + QStringLiteral(".ini"));
        // mkfifo() fails on an existing name.
        QFile::remove(path);
        if (kind == QLatin1String("fifo")) {
            QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        } else {
            // The two setting lines take 18 bytes and the semicolons 1048576, so the file is just
            // over the limit. Its port entry is well formed, which means that the size alone is
            // the reason for refusing it.
            settingsFile(kind + QStringLiteral(".ini"),
                         "[Settings]\nPort=3\n" + QByteArray(1024 * 1024, ';'));
        }
        const CliRun run = runCli({"--settings", path, "--list-ports"}, 10000);
        QCOMPARE(run.exitCode, 0);
        // The whole of stderr is compared, so the message must be there once and nothing beside
        // it.
        QCOMPARE(run.err, "The settings file " + path.toLocal8Bit() + " cannot be read " + reason +
                              "; the defaults are used.\n");
    }

    void portOutOfRangeIsNoPort() {
        // 65537 is 65536 + 1, so a port number cut to 16 bits would become 1 and silently open
        // COM1. The value has to count as no port at all.
        const CliRun run =
            runCli({"--settings", settingsFile("far.ini", "[Settings]\nPort=65537\n"), firmware()});
        QCOMPARE(run.exitCode, 4);
        QVERIFY2(run.err.contains("No serial port is configured"), run.err);
    }
};

// The program under test runs as a separate process, so the test itself needs only a
// QCoreApplication and no display.
QTEST_GUILESS_MAIN(TstCli)
#include "tst_cli.moc"
