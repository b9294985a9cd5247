// tqxload-station against several simulators at once: headless --once and --auto through the
// built program, every way a load can end and the record each leaves, Stop through the station
// core, and the slots file's refusals.
#include "config/slots_file.h"
#include "run/station.h"
#include "sim_process.h"
#include "station_fixture.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QSet>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>
#include <csignal>
#include <memory>

using namespace tqx;
using namespace tqx::station;
using namespace station_fixture;

// Drives loads against simulated devices in two ways: by starting the built station program as a
// child process, and by running a Station object inside the test, which then is itself the parent
// of the loaders. What a load did is read from separate witnesses and compared: the records in the
// JSON load log, the simulator's own report, and the printed text or the slot's state. The slots
// file tests mostly call the parser and writer directly and need no device. The tests that load
// use the firmware file initTestCase writes, save the one that names a missing file.
Q_DECLARE_METATYPE(tqx::station::SerialSource)

class TstStation : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    // Set once in initTestCase and only read afterwards. The folder it lies in is shared by the
    // tests, and they count log records exactly, so each test that logs there needs a log name of
    // its own; a reused name would bring another test's records into the count.
    QString firmware_;
    // The same bytes as the file on disk, kept so that the size and SHA-256 in a record can be
    // compared with what was written without reading the file again.
    QByteArray firmwareBytes_;
    // The file below: 2000 data lines and the end record, each data line 42 characters, sent
    // with a CR in place of its CR LF.
    static constexpr qint64 kFileLines = 2001;
    // S1 is 2 characters, then 20 bytes in hex (count, two address bytes, 16 data bytes, checksum)
    // make 40, so 42, and the CR makes 43. It holds for data lines only: the S9 end record is 10
    // characters and its CR, so a whole file is 2000 * 43 + 11 = 86011 bytes on the line.
    static constexpr qint64 kDataLineBytes = 43;

    // The built station, headless with Auto on one slot whose device is `link`.
    void startAuto(QProcess& station, const QString& link, const QString& log) {
        // The station's error output goes straight to the test's own, so only standard output is
        // left to read and count. The call returns without waiting: the caller waits for the
        // start, and ends the run with SIGINT. The device need not exist yet, and the settle time
        // of 0.3 s is what the waits in the callers have to exceed.
        station.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        station.start(QStringLiteral(TQX_STATION_PATH),
                      {"--headless", "--auto", "--settle", "0.3", "--device", link, "--firmware",
                       firmware_, "--trace-dir", dir_.path(), "--log", log});
    }

private slots:
    // Qt Test runs this slot once before the other tests, and a failure here keeps them from
    // running. The 2000 asked for is tied to kFileLines and to the literal 2001 in
    // headlessOnceWithFiveDevices; change them together.
    void initTestCase() {
        QVERIFY(dir_.isValid());
        firmware_ = dir_.filePath(QStringLiteral("fw.s19"));
        firmwareBytes_ = sRecords(2000);
        QVERIFY(writeFile(firmware_, firmwareBytes_));
    }

    // Units at once: two good, one answering "error " mid-file, one ignoring the load command,
    // one unplugged mid-load. Each load is its own child with its own trace; one failing never
    // stops another; the log holds them all.
    void headlessOnceWithFiveDevices() {
        // Read in step with the expected outcomes below and with the simulators started from it:
        // entry i of each belongs to the same unit, so an entry added or moved here must be added
        // or moved there as well.
        const QStringList faults[] = {
            {}, {"--error-after", "300"}, {"--ignore-load"}, {}, {"--hangup-after", "300"}};
        const QString expected[] = {"confirmed", "device-error", "timed-out", "confirmed",
                                    "port-error"};
        std::vector<std::unique_ptr<SimProcess>> sims;
        QStringList args{"--headless",  "--once",    "--firmware", firmware_,
                         "--trace-dir", dir_.path(), "--log",      dir_.filePath("once.jsonl")};
        // The simulators are all started before the station, because the device path each one
        // returns goes into the station's arguments.
        for (const QStringList& fault : faults) {
            sims.push_back(std::make_unique<SimProcess>());
            const QString device = sims.back()->start(QStringList{"--rate", "115200"} + fault);
            QVERIFY2(!device.isEmpty(), qPrintable(sims.back()->readStandardError()));
            args << "--device" << device;
        }
        QProcess station;
        station.start(QStringLiteral(TQX_STATION_PATH), args);
        QVERIFY(station.waitForFinished(60000));
        const QByteArray out = station.readAllStandardOutput();
        QCOMPARE(station.exitStatus(), QProcess::NormalExit);
        // One failed load is enough for exit code 1, even with two units confirmed.
        QCOMPARE(station.exitCode(), 1);
        QVERIFY2(out.contains("2 confirmed, 3 failed"), out.constData());
        QVERIFY2(out.contains(": failed: Timed out - please see Help"), out.constData());
        QVERIFY2(out.contains(": confirmed in "), out.constData());

        const QList<QJsonObject> records = logRecords(dir_.filePath("once.jsonl"));
        QCOMPARE(records.size(), 5);
        QSet<QString> traces;
        // Records are looked up by device path, not by position: the loads run side by side and
        // end at different times, so the order in the log says nothing about the order of the
        // --device arguments.
        for (size_t i = 0; i < sims.size(); ++i) {
            const QString device = sims[i]->devicePath();
            const auto record = std::find_if(records.begin(), records.end(), [&](const auto& r) {
                return r.value("device").toString() == device;
            });
            QVERIFY2(record != records.end(), qPrintable(device));
            QCOMPARE(record->value("outcome").toString(), expected[i]);
            // A slot given with --device alone has no name of its own and takes the last part of
            // the device path; the trace file's name below begins with that same name and a space.
            QCOMPARE(record->value("slot").toString(), QFileInfo(device).fileName());
            const QJsonObject fw = record->value("firmware").toObject();
            QCOMPARE(fw.value("size").toInteger(), firmwareBytes_.size());
            // The file as checked, whatever part of it went out.
            QCOMPARE(fw.value("sha256").toString().toLatin1(), sha256Hex(firmwareBytes_));
            const QString trace = record->value("trace").toString();
            QVERIFY2(QFileInfo(trace).size() > 0, qPrintable(trace));
            QVERIFY(QFileInfo(trace).fileName().startsWith(QFileInfo(device).fileName() + ' '));
            traces.insert(trace);

            // The simulator is ended first and its report read after; every test here that reads a
            // report keeps that order.
            sims[i]->terminate();
            const QJsonObject report = sims[i]->report();
            if (expected[i] == u"confirmed") {
                QCOMPARE(report.value("outcome").toString(), QStringLiteral("acknowledged"));
                QVERIFY(report.value("ack_last").toBool());
                QCOMPARE(report.value("firmware_lines").toInteger(), 2001);
            } else if (expected[i] != u"timed-out") {
                QVERIFY(report.value("firmware_lines").toInteger() < 2001);
            }
            if (expected[i] == u"port-error") {
                QVERIFY2(record->value("message").toString().contains("disconnected"),
                         qPrintable(record->value("message").toString()));
            }
        }
        // A set drops duplicates, so five entries mean that no two loads shared a trace file.
        QCOMPARE(traces.size(), 5);
    }

    // However a load ends, the log holds exactly one record for it: its own id, the file as
    // checked before the port opened (whole SHA-256 and size), counts that agree with what the
    // device received, the outcome and the reason. A load that could leave no record is never
    // just "confirmed".
    void everyEndingLeavesOneTrueRecord_data() {
        // The arguments every simulator of the row gets. The rows for loads that run to the end or
        // are struck midway give a line rate, so that there is a transfer to strike while it is
        // under way.
        QTest::addColumn<QStringList>("simArgs");
        QTest::addColumn<int>("slotCount");
        // What the test does from outside: kill-loader, kill-station, log-folder or log-lost.
        // Empty means that nothing is done and the load ends by itself.
        QTest::addColumn<QString>("action");
        QTest::addColumn<int>("exitCode");    // the station's; -1: it was killed
        QTest::addColumn<QString>("outcome"); // every record's; empty: none can be written
        QTest::addColumn<QString>("message"); // part of every record's message
        QTest::addColumn<QString>("said");    // part of what the station printed; %1: the log
        QTest::addColumn<QString>("sent");    // how much of the file: "all", "part" or "none"

        const QStringList paced{"--rate", "115200"};
        // An empty message is a demand too: a confirmed load's record must hold an empty reason,
        // not merely any reason.
        QTest::newRow("confirmed") << paced << 1 << "" << 0 << "confirmed"
                                   << ""
                                   << "1 confirmed, 0 failed"
                                   << "all";
        QTest::newRow("device error")
            << paced + QStringList{"--error-after", "300"} << 1 << "" << 1 << "device-error"
            << "Error sending file"
            << "0 confirmed, 1 failed"
            << "part";
        QTest::newRow("time-out before the go-ahead")
            << QStringList{"--ignore-load"} << 1 << "" << 1 << "timed-out"
            << "Timed out - please see Help"
            << "0 confirmed, 1 failed"
            << "none";
        QTest::newRow("loader killed")
            << paced << 1 << "kill-loader" << 1 << "interrupted"
            << "the loader ended unexpectedly (signal 9) after line "
            << ": failed: the loader ended unexpectedly (signal 9) after line "
            << "part";
        // Three slots, so three loaders are running when their station is killed. Three confirmed
        // records are expected all the same, which shows that a loader writes its own record and
        // does not need the station for it. Nothing is asked of the printed text in this row.
        QTest::newRow("station killed") << paced << 3 << "kill-station" << -1 << "confirmed"
                                        << ""
                                        << ""
                                        << "all";
        // The log path is a folder before the station starts. The station must find that out
        // before it starts a load, so the device has received nothing, and the exit code is 64,
        // the one slotsFileRoundTripAndUsage expects for refused arguments.
        QTest::newRow("log unwritable at the start")
            << paced << 1 << "log-folder" << 64 << ""
            << ""
            << "The load log %1 cannot be written (not a regular file), so no load is started"
            << "none";
        // The unit itself is loaded in full and counted as confirmed, but the missing record turns
        // the exit code from 0 into 1 and is named in the closing line.
        QTest::newRow("log lost during the load")
            << paced << 1 << "log-lost" << 1 << ""
            << ""
            << "1 confirmed, 0 failed, but 1 record could not be written to %1: not a regular "
               "file"
            << "all";
    }
    void everyEndingLeavesOneTrueRecord() {
        QFETCH(QStringList, simArgs);
        QFETCH(int, slotCount);
        QFETCH(QString, action);
        QFETCH(int, exitCode);
        QFETCH(QString, outcome);
        QFETCH(QString, message);
        QFETCH(QString, said);
        QFETCH(QString, sent);
        // A folder for this row alone, since some rows put a folder in the log's place and all of
        // them count the records in it.
        QTemporaryDir run;
        QVERIFY(run.isValid());
        const QString log = run.filePath(QStringLiteral("loads.jsonl"));
        // This must come before the station starts, as the row is about what the station finds at
        // its start; log-lost does the same thing later, while the load runs.
        if (action == u"log-folder") {
            QVERIFY(QDir().mkdir(log));
        }
        std::vector<std::unique_ptr<SimProcess>> sims;
        QStringList args{"--headless",  "--once",   "--firmware", firmware_,
                         "--trace-dir", run.path(), "--log",      log};
        for (int i = 0; i < slotCount; ++i) {
            sims.push_back(std::make_unique<SimProcess>());
            const QString device = sims.back()->start(simArgs);
            QVERIFY2(!device.isEmpty(), qPrintable(sims.back()->readStandardError()));
            args << "--device" << device;
        }
        QProcess station;
        station.start(QStringLiteral(TQX_STATION_PATH), args);
        // processId() is 0 until the process has started, and loadersOf and kill below depend on
        // it.
        QVERIFY(station.waitForStarted());

        // The endings from outside strike with every loader part-way through the file.
        QList<qint64> loaders;
        if (action == u"kill-loader" || action == u"kill-station" || action == u"log-lost") {
            // The assignment sits inside the retried expression, so each try reads /proc afresh
            // and the last list stays in loaders for the kill and the wait further down. A station
            // that starts its loaders one after another is given up to 10 s to have all of them
            // running.
            QTRY_COMPARE_WITH_TIMEOUT((loaders = loadersOf(station.processId())).size(), slotCount,
                                      10000);
            // Past its private copy of the firmware, and 8000 bytes into the line.
            const qint64 copied = QFileInfo(firmware_).size();
            // The count compared is everything the process wrote, so the file's size is taken off
            // first: 2000 * 44 + 12 = 88012 bytes, and the wait ends above 96012. Striking earlier
            // could hit a loader that had not sent a line, and the checks for a part-sent file
            // would fail.
            for (const qint64 pid : loaders) {
                QTRY_VERIFY_WITH_TIMEOUT(bytesWrittenBy(pid) > copied + 8000, 20000);
            }
        }
        if (action == u"kill-loader") {
            ::kill(pid_t(loaders.constFirst()), SIGKILL);
        } else if (action == u"kill-station") {
            ::kill(pid_t(station.processId()), SIGKILL);
        } else if (action == u"log-lost") {
            // Removing the file must succeed, so this also demands that the log exists while the
            // load is still running. With a folder in its place, the path can no longer be opened
            // for writing when the record is due.
            QVERIFY(QFile::remove(log));
            QVERIFY(QDir().mkdir(log));
        }
        QVERIFY(station.waitForFinished(60000));
        // Both channels are joined, so a row's expected text may come out on either.
        const QByteArray printed = station.readAllStandardOutput() + station.readAllStandardError();
        // Only the killed station has a negative expected code. QProcess reports an end by signal
        // as CrashExit, and its exit code then means nothing, so that code is not compared.
        if (exitCode < 0) {
            QCOMPARE(station.exitStatus(), QProcess::CrashExit);
            // The loads outlive their station and end by themselves.
            const QDeadlineTimer deadline(60000);
            // One deadline of 60 s covers all the loaders together. They are no children of this
            // test, so their end can only be watched through /proc; processRunning counts a zombie
            // as ended. The log is read after this wait because the loaders write their records at
            // the end of their loads.
            for (const qint64 pid : loaders) {
                while (processRunning(pid) && !deadline.hasExpired()) {
                    QTest::qWait(100);
                }
                QVERIFY2(!processRunning(pid), qPrintable(QString::number(pid)));
            }
        } else {
            QCOMPARE(station.exitStatus(), QProcess::NormalExit);
            QCOMPARE(station.exitCode(), exitCode);
            // Replaced with replace() and not arg(), because most rows have no %1 in their text
            // and arg() warns when there is nothing to fill in.
            QVERIFY2(printed.contains(QString(said).replace(QStringLiteral("%1"), log).toUtf8()),
                     printed.constData());
        }

        const QList<QJsonObject> records = logRecords(log);
        // The exact count also catches a load recorded twice, once by its loader and once by the
        // station.
        QCOMPARE(records.size(), outcome.isEmpty() ? 0 : slotCount);
        QSet<QString> ids;
        for (const auto& sim : sims) {
            sim->terminate();
            const QJsonObject device = sim->report();
            // The device's own count of the lines it received, the measure for what the log
            // claims. It is checked in every row, also in those that leave no record.
            const qint64 deviceLines = device.value("firmware_lines").toInteger();
            if (sent == u"all") {
                QCOMPARE(deviceLines, kFileLines);
            } else if (sent == u"none") {
                QCOMPARE(deviceLines, 0);
            } else {
                QVERIFY2(deviceLines > 0 && deviceLines < kFileLines,
                         qPrintable(QString::number(deviceLines)));
            }
            // Without a record to expect, the device's side above is all there is to check for
            // this unit.
            if (outcome.isEmpty()) {
                continue;
            }
            const auto record = std::find_if(records.begin(), records.end(), [&](const auto& r) {
                return r.value("device").toString() == sim->devicePath();
            });
            QVERIFY2(record != records.end(), qPrintable(sim->devicePath()));
            const QString id = record->value("id").toString();
            // fromString gives a null id for text that is not a UUID, so an empty or malformed id
            // fails here.
            QVERIFY2(!QUuid::fromString(id).isNull(), qPrintable(id));
            ids.insert(id);
            const QJsonObject fw = record->value("firmware").toObject();
            QCOMPARE(fw.value("sha256").toString().toLatin1(), sha256Hex(firmwareBytes_));
            QCOMPARE(fw.value("size").toInteger(), firmwareBytes_.size());
            // Compared as a JSON value, so a record that lacks the key fails; toBool() would read
            // a missing key as false and pass.
            QCOMPARE(fw.value("changed"), QJsonValue(false));
            QCOMPARE(record->value("outcome").toString(), outcome);
            const QString why = record->value("message").toString();
            // contains() with an empty text is true for any string, so the rows without a message
            // need the separate test that the reason is empty.
            QVERIFY2(message.isEmpty() ? why.isEmpty() : why.contains(message), qPrintable(why));

            const qint64 lines = record->value("lines_sent").toInteger();
            const qint64 bytes = record->value("bytes_sent").toInteger();
            // Only for a whole or an untouched file are the record's counts held against exact
            // figures. For a part-sent one, the device's count and the record's are each checked
            // for their range, and not against each other.
            if (sent == u"all") {
                QCOMPARE(lines, deviceLines);
                QCOMPARE(bytes, device.value("firmware_bytes").toInteger());
            } else if (sent == u"none") {
                QCOMPARE(lines, 0);
                QCOMPARE(bytes, 0);
            } else {
                QVERIFY2(lines > 0 && lines < kFileLines, qPrintable(QString::number(lines)));
                // A load cut off before the end record has sent data lines only, so bytes and
                // lines must agree: 186 lines, for example, are 186 * 43 = 7998 bytes. A record
                // that took the two counts at different moments would fail here.
                QCOMPARE(bytes, lines * kDataLineBytes);
            }
            if (action == u"kill-loader") {
                // What the loader last told; the process's end, not an exit status it never had.
                QVERIFY2(why.endsWith(QStringLiteral("after line %1").arg(lines)), qPrintable(why));
                // isNull() is true for a JSON null only and false for a missing key, so the record
                // has to carry exit_code and say null. For a loader that ended by itself, the
                // checks below demand the reverse: a number there and null for the signal.
                QVERIFY(record->value("exit_code").isNull());
                QCOMPARE(record->value("signal").toInt(), int(SIGKILL));
            } else {
                QVERIFY(record->value("exit_code").isDouble());
                QVERIFY(record->value("signal").isNull());
                const QString trace = record->value("trace").toString();
                QVERIFY2(QFileInfo(trace).size() > 0, qPrintable(trace));
            }
        }
        // As many different ids as records: no two loads share one.
        QCOMPARE(ids.size(), records.size());
    }

    // A slot's unit plugged in after the start is loaded once, and again only after it went
    // away and a unit came back.
    void autoLoadsEachArrivalOnce() {
        // The path does not exist yet. Each simulator below makes it when it starts and removes it
        // when it ends, and that is all the station sees of a unit coming and going.
        const QString link = dir_.filePath(QStringLiteral("bench-a"));
        const QString log = dir_.filePath(QStringLiteral("auto.jsonl"));
        QProcess station;
        startAuto(station, link, log);
        QVERIFY(station.waitForStarted());
        QByteArray out;
        QTest::qWait(500); // the slot waits for a device that is not there

        // The simulator lives inside the loop, so the second round brings a new unit under the
        // same link. The counts are running totals: after round 1 one line and one record are
        // expected, after round 2 two of each.
        for (int unit = 1; unit <= 2; ++unit) {
            SimProcess sim;
            // The retried check after this adds whatever the station has newly printed to the
            // collected text and counts over the whole of it. Reading empties the channel, so a
            // count over the latest piece alone could miss a line printed earlier.
            QVERIFY(!sim.start({"--sessions", "0", "--link", link}).isEmpty());
            QTRY_VERIFY_WITH_TIMEOUT(
                (out += station.readAllStandardOutput()).count("confirmed in") == unit, 30000);
            // The same unit stays plugged in: no second load.
            QTest::qWait(1500);
            // 1.5 s is five times the settle time of 0.3 s, long enough for a wrong second load of
            // the same unit to have started. The log is looked at as well as the output.
            QCOMPARE(logRecords(log).size(), unit);
            QVERIFY(sim.terminate() >= 0); // removes the link: the unit goes away
        }
        ::kill(pid_t(station.processId()), SIGINT);
        // SIGINT ends an Auto run in good order: the closing summary is still printed, and the
        // exit code is 0 because no load failed.
        QVERIFY(station.waitForFinished(10000));
        out += station.readAllStandardOutput();
        QCOMPARE(station.exitCode(), 0);
        QVERIFY2(out.contains("2 confirmed, 0 failed"), out.constData());
    }

    // A unit swapped while the slot's load runs (its link gone, then back) is a new unit: it
    // is loaded once that load has ended, after the settle time.
    void autoLoadsAUnitSwappedDuringALoad() {
        const QString link = dir_.filePath(QStringLiteral("bench-b"));
        // Renaming the link moves only the name the station watches. The simulator and the
        // loader's open device are untouched, so the first load can go on to its end.
        const QString away = link + QStringLiteral(".away");
        const QString log = dir_.filePath(QStringLiteral("swap.jsonl"));
        SimProcess sim;
        QVERIFY(!sim.start({"--sessions", "0", "--rate", "115200", "--link", link}).isEmpty());
        QProcess station;
        startAuto(station, link, log);
        QVERIFY(station.waitForStarted());
        QList<qint64> loaders;
        // The swap has to fall into the middle of a load, so the test first waits for the loader
        // to appear and then for it to be past its copy of the file, as in
        // everyEndingLeavesOneTrueRecord. Renamed too early, the link would be gone before the
        // loader had opened it.
        QTRY_COMPARE_WITH_TIMEOUT((loaders = loadersOf(station.processId())).size(), 1, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(
            bytesWrittenBy(loaders.constFirst()) > QFileInfo(firmware_).size() + 8000, 20000);
        // The loader keeps its open line; only the slot sees the unit go and come.
        QVERIFY(QFile::rename(link, away));
        // Away for longer than the settle time of 0.3 s, and back while the first load is still
        // running.
        QTest::qWait(500);
        QVERIFY(QFile::rename(away, link));
        QByteArray out;
        // Two confirmed loads from a single simulator: the first, which went on through the swap,
        // and the one for the unit that came back. The timeout spans the rest of the first load,
        // the settle time and the whole second load.
        QTRY_VERIFY_WITH_TIMEOUT(
            (out += station.readAllStandardOutput()).count("confirmed in") == 2, 40000);
        QCOMPARE(logRecords(log).size(), 2);
        ::kill(pid_t(station.processId()), SIGINT);
        QVERIFY(station.waitForFinished(10000));
        QCOMPARE(station.exitCode(), 0);
    }

    // Stop on one slot ends its child through Ctrl-C; the other slot's load goes on.
    void stopOneWhileAnotherCompletes() {
        SimProcess slow;
        SimProcess fast;
        // The two rates lie far apart, so that the slow load is still running when it is stopped
        // and the fast one can finish.
        const QString slowDevice = slow.start({"--rate", "9600"});
        const QString fastDevice = fast.start({"--rate", "115200"});
        QVERIFY(!slowDevice.isEmpty() && !fastDevice.isEmpty());
        StationConfig config;
        config.firmware = firmware_;
        config.traceFolder = dir_.path();
        config.logPath = dir_.filePath(QStringLiteral("stop.jsonl"));
        config.slotList = {SlotConfig{"slow", slowDevice, std::nullopt, false},
                           SlotConfig{"fast", fastDevice, std::nullopt, false}};
        Station station(config, QStringLiteral(TQX_CLI_PATH));
        // The spy has to exist before the loads start. Its wait() counts only what is emitted
        // during the wait, so it is called after stop(), and no events are handled in between in
        // which the signal could be lost.
        QSignalSpy idle(&station, &Station::idle);
        QCOMPARE(station.loadAll(), 2);
        // Progress above zero proves that the transfer has begun; a stop before that would test
        // the end of a loader that had sent nothing.
        QTRY_VERIFY_WITH_TIMEOUT(station.slot(0).percent > 0, 20000);
        station.stop(0);
        QVERIFY(idle.wait(60000));
        // Stopped is a state of its own beside Failed, which a killed loader gives, though the log
        // calls both interrupted, as loaderThatDiesIsAFailure shows.
        QCOMPARE(station.slot(0).state, SlotState::Stopped);
        QCOMPARE(station.slot(1).state, SlotState::Confirmed);
        QCOMPARE(station.confirmedCount(), 1);
        const QList<QJsonObject> records = logRecords(config.logPath);
        QCOMPARE(records.size(), 2);
        for (const QJsonObject& r : records) {
            QCOMPARE(r.value("outcome").toString(), r.value("slot").toString() == u"slow"
                                                        ? QStringLiteral("interrupted")
                                                        : QStringLiteral("confirmed"));
        }
        QVERIFY(QFileInfo(station.slot(0).trace).size() > 0); // written on the way out
    }

    // A loader that dies without its result: the slot fails with the signal and the line it
    // had reached, and the station writes the record the loader could not.
    void loaderThatDiesIsAFailure() {
        SimProcess sim;
        const QString device = sim.start({"--rate", "9600"});
        QVERIFY(!device.isEmpty());
        StationConfig config;
        config.firmware = firmware_;
        config.traceFolder = dir_.path();
        config.logPath = dir_.filePath(QStringLiteral("killed.jsonl"));
        config.slotList = {SlotConfig{"doomed", device, std::nullopt, false}};
        Station station(config, QStringLiteral(TQX_CLI_PATH));
        QSignalSpy started(&station, &Station::loadStarted);
        QSignalSpy idle(&station, &Station::idle);
        QCOMPARE(station.loadAll(), 1);
        // The kill must hit a loader that is already sending, so that there is a line number for
        // the slot's text to name.
        QTRY_VERIFY_WITH_TIMEOUT(station.slot(0).percent > 0, 20000);
        // The child is the only tqxload-cli this test started; find it by its parent.
        const QList<qint64> children = loadersOf(QCoreApplication::applicationPid());
        QCOMPARE(children.size(), 1);
        ::kill(pid_t(children.constFirst()), SIGKILL);
        QVERIFY(idle.wait(10000));
        QCOMPARE(station.slot(0).state, SlotState::Failed);
        const QList<QJsonObject> records = logRecords(config.logPath);
        QCOMPARE(records.size(), 1);
        const QJsonObject& record = records.constFirst();
        QCOMPARE(record.value("outcome").toString(), QStringLiteral("interrupted"));
        QCOMPARE(record.value("slot").toString(), QStringLiteral("doomed"));
        // The text is built with lines_sent from the record, so the slot and the log must name the
        // same line. A count fixed in the test would not do, as the kill falls at a different line
        // in each run.
        QCOMPARE(slotStateText(station.slot(0)),
                 QStringLiteral("failed: the loader ended unexpectedly (signal 9) after line %1")
                     .arg(record.value("lines_sent").toInteger()));
    }

    // Each slot keeps the serial of the unit it last loaded: from the loader's result, or, for
    // a loader that died before telling it, from what its unit printed; and the record the
    // station writes in the dead loader's place carries it too.
    void slotKeepsItsUnitSerial() {
        SimProcess done;
        SimProcess doomed;
        const QString doneDevice = done.start({"--serial", "TQX-000201"});
        const QString doomedDevice = doomed.start({"--serial", "TQX-000202", "--rate", "9600"});
        QVERIFY(!doneDevice.isEmpty() && !doomedDevice.isEmpty());
        StationConfig config;
        config.firmware = firmware_;
        config.traceFolder = dir_.path();
        config.logPath = dir_.filePath(QStringLiteral("serials.jsonl"));
        // The group in the expression is the serial. Both units print theirs in their banner, so
        // this one expression serves both slots.
        config.serialFromBanner = QStringLiteral("S/N (\\S+)");
        config.slotList = {SlotConfig{"done", doneDevice, std::nullopt, false},
                           SlotConfig{"doomed", doomedDevice, std::nullopt, false}};
        Station station(config, QStringLiteral(TQX_CLI_PATH));
        QSignalSpy idle(&station, &Station::idle);
        QCOMPARE(station.loadAll(), 2);
        // The first slot has to be through before the other's loader is looked for, since the
        // search below expects exactly one child.
        QTRY_COMPARE_WITH_TIMEOUT(station.slot(0).state, SlotState::Confirmed, 30000);
        QCOMPARE(station.slot(0).unitSerial, QStringLiteral("TQX-000201"));
        QCOMPARE(station.slot(0).unitSerialSource, QStringLiteral("banner"));
        QTRY_VERIFY_WITH_TIMEOUT(station.slot(1).percent > 0, 20000);
        QVERIFY(station.slot(1).unitSerial.isEmpty()); // not told before the end
        const QList<qint64> children = loadersOf(QCoreApplication::applicationPid());
        // loadersOf also lists zombies, so a count of 1 means that the first slot's loader has not
        // only ended but has been reaped. Were both listed, the kill below could strike the wrong
        // one.
        QCOMPARE(children.size(), 1);
        ::kill(pid_t(children.constFirst()), SIGKILL);
        QVERIFY(idle.wait(10000));
        QCOMPARE(station.slot(1).state, SlotState::Failed);
        QCOMPARE(station.slot(1).unitSerial, QStringLiteral("TQX-000202"));
        const QList<QJsonObject> records = logRecords(config.logPath);
        QCOMPARE(records.size(), 2);
        for (const QJsonObject& record : records) {
            const bool died = record.value("slot").toString() == u"doomed";
            QCOMPARE(record.value("outcome").toString(), died ? "interrupted" : "confirmed");
            // Whole objects are compared, so the unit entry must hold the serial and its source
            // and nothing else, whether the loader or the station wrote the record.
            QCOMPARE(record.value("unit"),
                     QJsonValue(QJsonObject{{"serial", died ? "TQX-000202" : "TQX-000201"},
                                            {"serial_source", "banner"}}));
        }
    }

    // ScanThenPlug in either order: a scan waits for the next slot whose unit appears, or goes
    // to the unit already plugged in that waits for one; that unit loads under the scanned
    // serial (by itself with Auto, else with Load all); the other slots still wait for scans of
    // their own. What is not a serial is refused.
    void scanThenPlug_data() {
        // The four rows are all the combinations of the two flags, since the order of scan and
        // plug and the way the load starts are independent of each other.
        QTest::addColumn<bool>("plugFirst");
        QTest::addColumn<bool>("autoOn");
        QTest::newRow("scan, then plug, Auto on") << false << true;
        QTest::newRow("plug, then scan, Auto on") << true << true;
        QTest::newRow("plug, then scan, Auto off: Load all loads it") << true << false;
        QTest::newRow("scan, then plug, Auto off: Load all loads it") << false << false;
    }
    void scanThenPlug() {
        QFETCH(bool, plugFirst);
        QFETCH(bool, autoOn);
        // Links and log carry the row's flags in their names because all rows share one folder; a
        // log left by an earlier row would break the check for a single record.
        const QString linkA =
            dir_.filePath(QStringLiteral("scan-a-%1-%2").arg(plugFirst).arg(autoOn));
        const QString linkB =
            dir_.filePath(QStringLiteral("scan-b-%1-%2").arg(plugFirst).arg(autoOn));
        StationConfig config;
        config.firmware = firmware_;
        config.traceFolder = dir_.path();
        config.logPath =
            dir_.filePath(QStringLiteral("scan-then-plug-%1-%2.jsonl").arg(plugFirst).arg(autoOn));
        config.serialSource = SerialSource::Scan;
        config.scanThenPlug = true;
        config.settleMs = 100;
        config.slotList = {SlotConfig{"A", linkA, std::nullopt, false},
                           SlotConfig{"B", linkB, std::nullopt, false}};
        Station station(config, QStringLiteral(TQX_CLI_PATH));
        station.setAuto(autoOn);
        // An empty return from scan() means that it was accepted, any text is the refusal. This
        // input holds an escape character, and it must not be kept as the waiting scan either.
        QVERIFY(!station.scan(QStringLiteral("TQX\u001b[2J"), 0).isEmpty());
        QVERIFY(station.pendingScan().isEmpty());

        SimProcess sim;
        // Here the unit is in slot B before any scan. Even with Auto on and the settle time of 100
        // ms gone by, it must not load without a serial, and Load all, asked directly, starts
        // nothing.
        if (plugFirst) {
            QVERIFY(!sim.start({"--sessions", "0", "--link", linkB}).isEmpty());
            QTRY_VERIFY_WITH_TIMEOUT(station.slot(1).present, 10000);
            QTest::qWait(300); // past the settle time: it waits for its scan, unloaded
            QVERIFY(!station.isLoading(1));
            QCOMPARE(station.loadAll(), 0);
        }
        // -2 is neither a slot nor the -1 that stands for no slot, so a call that left it
        // unwritten would show.
        int given = -2;
        // Slot A is selected and has no unit: the scan is not its.
        QVERIFY(station.scan(QStringLiteral(" TQX-000401 "), 0, &given).isEmpty());
        // With B's unit plugged in, the scan goes to slot 1 although slot 0 was passed as the
        // selected one. With no unit anywhere it goes to no slot and is kept as the pending scan,
        // with the spaces around it removed.
        QCOMPARE(given, plugFirst ? 1 : -1);
        QCOMPARE(station.pendingScan(), plugFirst ? QString() : QStringLiteral("TQX-000401"));
        QVERIFY(station.slot(0).needsScan);
        if (!plugFirst) {
            QVERIFY(!sim.start({"--sessions", "0", "--link", linkB}).isEmpty());
            QTRY_VERIFY_WITH_TIMEOUT(station.slot(1).present, 10000);
        }
        if (!autoOn) {
            // Exactly one load starts: B has its unit and a serial, A has neither. With Auto on,
            // this call is left out and the load must start by itself.
            QCOMPARE(station.loadAll(), 1);
        }
        QTRY_COMPARE_WITH_TIMEOUT(station.slot(1).state, SlotState::Confirmed, 30000);
        // The scan is used up by the load. Were it still pending, the next unit plugged in would
        // be loaded under a serial that belongs to this one.
        QVERIFY(station.pendingScan().isEmpty());
        QVERIFY(station.slot(0).needsScan);
        QVERIFY(station.slot(1).needsScan); // the next unit on B needs its own scan
        const QList<QJsonObject> records = logRecords(config.logPath);
        QCOMPARE(records.size(), 1);
        QCOMPARE(records.constFirst().value("slot").toString(), QStringLiteral("B"));
        QCOMPARE(records.constFirst().value("unit"),
                 QJsonValue(QJsonObject{{"serial", "TQX-000401"}, {"serial_source", "scan"}}));
    }

    // Several plugged-in units waiting for their serial: a scan goes to the selected one, and
    // with none of them selected to none.
    void scanThenPlugNeverGuesses() {
        StationConfig config;
        config.firmware = firmware_;
        config.traceFolder = dir_.path();
        config.logPath = dir_.filePath(QStringLiteral("never-guesses.jsonl"));
        config.serialSource = SerialSource::Scan;
        config.scanThenPlug = true;
        for (const QString& name : {QStringLiteral("A"), QStringLiteral("B")}) {
            const QString port = dir_.filePath(QStringLiteral("plugged-") + name);
            // An ordinary empty file passes for a plugged-in unit as far as presence goes. No load
            // is started in this test, so nothing ever tries to talk to it.
            QVERIFY(writeFile(port, {})); // present is all a slot needs here
            config.slotList << SlotConfig{name, port, std::nullopt, false};
        }
        Station station(config, QStringLiteral(TQX_CLI_PATH));
        int given = -2;
        // -1 stands for no slot selected. Two slots could take the scan, so it is refused, and the
        // checks below make sure that it was neither given to a slot nor kept as pending.
        const QString refused = station.scan(QStringLiteral("TQX-000402"), -1, &given);
        QVERIFY2(refused.contains("2 plugged-in units wait for their serial"), qPrintable(refused));
        QCOMPARE(given, -1);
        QVERIFY(station.pendingScan().isEmpty());
        // The same serial is accepted after its refusal, now that slot 1 is selected; slot 0 goes
        // on waiting for a scan of its own.
        QVERIFY(station.scan(QStringLiteral("TQX-000402"), 1, &given).isEmpty());
        QCOMPARE(given, 1);
        QCOMPARE(station.slot(1).scannedSerial, QStringLiteral("TQX-000402"));
        QVERIFY(station.slot(0).needsScan);
    }

    // A loader that cannot be run at all: the slot fails saying so, and the station writes
    // the load's record itself.
    void loaderThatCannotStartIsAFailure() {
        const QString port = dir_.filePath(QStringLiteral("unstarted-port"));
        QVERIFY(writeFile(port, {})); // present is all a slot needs before its loader runs
        // Nothing is ever put at this path, so starting the loader fails before it can open the
        // port or write a record.
        const QString loader = dir_.filePath(QStringLiteral("no-such-loader"));
        StationConfig config;
        config.firmware = firmware_;
        config.traceFolder = dir_.path();
        config.logPath = dir_.filePath(QStringLiteral("unstarted.jsonl"));
        config.slotList = {SlotConfig{"orphan", port, std::nullopt, false}};
        Station station(config, loader);
        QSignalSpy idle(&station, &Station::idle);
        // The load counts as started although its loader cannot run; the failure is told later.
        // idle must therefore come from the event loop and not from inside loadAll(), or the wait
        // below would miss it.
        QCOMPARE(station.loadAll(), 1);
        QVERIFY(idle.wait(10000));
        QCOMPARE(station.slot(0).state, SlotState::Failed);
        const QString text = slotStateText(station.slot(0));
        QVERIFY2(text.startsWith(
                     QStringLiteral("failed: The loader %1 could not be started (").arg(loader)),
                 qPrintable(text));
        const QList<QJsonObject> records = logRecords(config.logPath);
        QCOMPARE(records.size(), 1);
        QCOMPARE(records.constFirst().value("outcome").toString(), QStringLiteral("port-error"));
        QCOMPARE(records.constFirst().value("slot").toString(), QStringLiteral("orphan"));
    }

    void slotsFileRefusals_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("error");
        QTest::newRow("unknown key") << QByteArray("[Slot1]\nDevice=/dev/a\nSpeed=9600\n")
                                     << "line 3: unknown key Speed in [Slot1]; a slot takes "
                                        "Name, Device, Baud and CrStart.";
        QTest::newRow("unknown station key")
            << QByteArray("[Station]\nColour=red\n")
            << "line 2: unknown key Colour in [Station]; it takes Firmware, Release, Baud, Log, "
               "TrustedKey, "
               "Database, Station, SerialFromBanner, SerialSource, ScanThenPlug, Locked, Palette "
               "and Sound.";
        QTest::newRow("header without its bracket")
            << QByteArray("[Slot1\nDevice=/dev/a\n") << "line 1: a section header must end";
        QTest::newRow("key before any section")
            << QByteArray("Device=/dev/a\n[Slot1]\n") << "line 1: a key before the first section.";
        // Section and key names are matched without regard to case, and the error repeats the name
        // as the second line spells it.
        QTest::newRow("section twice, in another case")
            << QByteArray("[Slot1]\nDevice=/dev/a\n[slot1]\nDevice=/dev/b\n")
            << "line 3: section [slot1] appears twice.";
        QTest::newRow("station key twice, in another case")
            << QByteArray("[Station]\nBaud=9600\nbaud=19200\n")
            << "line 3: baud is given twice in [Station].";
        QTest::newRow("empty name")
            << QByteArray("[Slot1]\nName=\nDevice=/dev/a\n") << "line 2: Name is empty.";
        QTest::newRow("carriage return start neither 1 nor 0")
            << QByteArray("[Slot1]\nDevice=/dev/a\nCrStart=maybe\n")
            << "line 3: CrStart is 1 or 0, not \"maybe\".";
        QTest::newRow("palette neither dark nor light")
            << QByteArray("[Station]\nPalette=blue\n[Slot1]\nDevice=/dev/a\n")
            << "line 2: Palette is dark or light, not \"blue\".";
        QTest::newRow("duplicate device")
            << QByteArray("[Slot1]\nDevice=/dev/a\n\n[Slot2]\nDevice=/dev/a\n")
            << "line 4: Slots \"Slot1\" and \"Slot2\" name the same device /dev/a";
        QTest::newRow("no device") << QByteArray("[Station]\nBaud=38400\n[Slot1]\nName=A\n")
                                   << "line 3: Slot \"A\" has no device";
        QTest::newRow("unknown section") << QByteArray("[Bench]\n") << "line 1: unknown section";
        QTest::newRow("bad baud") << QByteArray("[Slot1]\nDevice=/dev/a\nBaud=fast\n")
                                  << "line 3: Baud needs a rate";
        QTest::newRow("key twice") << QByteArray("[Slot1]\nDevice=/dev/a\nDevice=/dev/b\n")
                                   << "line 3: Device is given twice";
        QTest::newRow("not a key")
            << QByteArray("[Slot1]\nDevice /dev/a\n") << "line 2: expected KEY=VALUE";
        QTest::newRow("broken banner expression")
            << QByteArray("[Station]\nSerialFromBanner=S/N (\\S+\n[Slot1]\nDevice=/dev/a\n")
            << "line 2: SerialFromBanner needs a regular expression";
        QTest::newRow("serial source unknown")
            << QByteArray("[Station]\nSerialSource=label\n[Slot1]\nDevice=/dev/a\n")
            << "line 2: SerialSource is scan, banner or none, not \"label\"";
        // The next rows concern keys that contradict each other though each value is allowed by
        // itself. The error then names the line of the key that makes the demand, here
        // SerialSource and not the missing SerialFromBanner.
        QTest::newRow("banner source without an expression")
            << QByteArray("[Station]\nSerialSource=banner\n[Slot1]\nDevice=/dev/a\n")
            << "line 2: SerialSource is \"banner\", which needs SerialFromBanner=";
        QTest::newRow("no source, but an expression")
            << QByteArray("[Station]\nSerialFromBanner=S/N (\\S+)\nSerialSource=none\n")
            << "line 3: SerialSource is \"none\", but SerialFromBanner= is set";
        QTest::newRow("scan then plug without scanning")
            << QByteArray("[Station]\nScanThenPlug=true\n[Slot1]\nDevice=/dev/a\n")
            << "line 2: ScanThenPlug is true, which needs SerialSource=scan";
        QTest::newRow("scan then plug neither true nor false")
            << QByteArray("[Station]\nSerialSource=scan\nScanThenPlug=later\n")
            << "line 3: ScanThenPlug is true or false, not \"later\"";
        QTest::newRow("sound neither on nor off")
            << QByteArray("[Station]\nSound=quiet\n[Slot1]\nDevice=/dev/a\n")
            << "line 2: Sound is on or off, not \"quiet\"";
    }
    void slotsFileRefusals() {
        QFETCH(QByteArray, text);
        QFETCH(QString, error);
        StationConfig config;
        const SlotsFileResult result = parseSlotsText(text, QStringLiteral("bench.ini"), config);
        // Only the beginning is compared, so a row may leave out the end of a longer message. The
        // text starts with the file's name, and a fault there fails every row.
        QVERIFY2(result.error.startsWith(QStringLiteral("bench.ini, ") + error),
                 qPrintable(result.error));
        // A refused file must leave no slots behind, even when slots before the fault were well
        // formed, as with the duplicate device. A caller thus never goes on with half of a list.
        QVERIFY(config.slotList.isEmpty());
    }

    // Read, written and read again: the same settings, and the same text when written again.
    // The second reading is from another folder, so a relative path must have been made whole.
    void slotsFileRoundTrip_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("only a slot") << QByteArray("[Slot1]\nDevice=/dev/a\n");
        // Besides covering the keys, this row has a few traps: TrustedKey may be given more than
        // once, the value of Database contains equals signs of its own, and of the two devices one
        // is a bare name and the other a URL.
        QTest::newRow("every key")
            << QByteArray("[Station]\nFirmware=fw.s19\nBaud=38400\nLog=logs/loads.jsonl\n"
                          "TrustedKey=a.pub\nTrustedKey=/etc/keys/b.pub\n"
                          "Database=host=db dbname=tqx\nStation=Line 4 PC\nSerialSource=scan\n"
                          "ScanThenPlug=true\nLocked=true\nPalette=dark\nSound=off\n"
                          "[Slot1]\nName=Bench A\nDevice=ttyUSB0\nBaud=9600\nCrStart=1\n"
                          "[Slot2]\nDevice=rfc2217://host:2000\n");
        QTest::newRow("serial from the banner")
            << QByteArray("[Station]\nSerialFromBanner=S/N (\\S+)\n[Slot1]\nDevice=/dev/a\n");
        // The lower-case keys and varied values must be understood, but need not come back in that
        // spelling: the test compares the settings with each other, and the written text only with
        // a second writing.
        QTest::newRow("defaults said aloud, in other spellings")
            << QByteArray("[station]\nbaud=115200\npalette=LIGHT\nsound=On\nlocked=no\n"
                          "serialsource=none\n[slot1]\ncrstart=false\ndevice=/dev/a\n");
    }
    void slotsFileRoundTrip() {
        QFETCH(QByteArray, text);
        StationConfig read;
        const SlotsFileResult first = parseSlotsText(text, "/srv/bench/bench.ini", read);
        QVERIFY2(first.error.isEmpty(), qPrintable(first.error));
        const QByteArray written = slotsFileText(read);
        StationConfig again;
        const SlotsFileResult back = parseSlotsText(written, "/srv/other/back.ini", again);
        QVERIFY2(back.error.isEmpty(), qPrintable(back.error));
        // The settings are compared before the text. A value lost on the way out fails here, while
        // the last check catches a writer whose output differs for equal settings.
        QVERIFY2(again == read, written.constData());
        QCOMPARE(slotsFileText(again), written);
    }

    // Where the unit's serial comes from, as the slots file says it, read and written back.
    void serialSourceKeys_data() {
        QTest::addColumn<QByteArray>("station");
        // QtTest keeps column values in QVariants, which is why SerialSource is declared as a
        // metatype at the top of the file.
        QTest::addColumn<SerialSource>("source");
        QTest::addColumn<bool>("scanThenPlug");
        QTest::newRow("nothing said") << QByteArray() << SerialSource::None << false;
        QTest::newRow("none") << QByteArray("SerialSource=none\n") << SerialSource::None << false;
        // An expression without SerialSource means banner, while nothing at all means none.
        QTest::newRow("an expression alone")
            << QByteArray("SerialFromBanner=S/N (\\S+)\n") << SerialSource::Banner << false;
        QTest::newRow("banner") << QByteArray("SerialSource=Banner\nSerialFromBanner=S/N (\\S+)\n")
                                << SerialSource::Banner << false;
        QTest::newRow("scan") << QByteArray("SerialSource=scan\n") << SerialSource::Scan << false;
        // ScanThenPlug stands before the SerialSource it needs, so the parser can only judge the
        // pair once it has read both; the order of the keys in the file must not matter.
        QTest::newRow("scan, then plug")
            << QByteArray("ScanThenPlug=true\nSerialSource=scan\n") << SerialSource::Scan << true;
        QTest::newRow("keys in any case")
            << QByteArray("serialsource=SCAN\nSCANTHENPLUG=yes\n") << SerialSource::Scan << true;
    }
    void serialSourceKeys() {
        QFETCH(QByteArray, station);
        QFETCH(SerialSource, source);
        QFETCH(bool, scanThenPlug);
        StationConfig config;
        // The row's lines go between the station header and a minimal slot, so they are read as
        // station keys. An empty row leaves a bare header, which has to be accepted too.
        QVERIFY(parseSlotsText("[Station]\n" + station + "[Slot1]\nDevice=/dev/a\n", "bench.ini",
                               config)
                    .error.isEmpty());
        QCOMPARE(config.serialSource, source);
        QCOMPARE(config.scanThenPlug, scanThenPlug);
        StationConfig back;
        const SlotsFileResult read = parseSlotsText(slotsFileText(config), "back.ini", back);
        QVERIFY2(read.error.isEmpty(), qPrintable(read.error));
        QCOMPARE(back.serialSource, source);
        QCOMPARE(back.scanThenPlug, scanThenPlug);
    }

    // What the window writes reads back the same; and the program refuses a bad file before
    // starting anything.
    void slotsFileRoundTripAndUsage() {
        StationConfig config;
        config.firmware = QStringLiteral("/srv/fw.s19");
        config.baud = 38400;
        config.serialFromBanner = QStringLiteral("S/N:? *([A-Z0-9-]+)");
        config.sound = false;
        // One slot with a rate of its own and one without. When read back, the second must still
        // have none: the station's 38400 must not be copied into the slot, or a later change of
        // the station's rate would no longer reach it.
        config.slotList = {SlotConfig{"Bench A", "/dev/ttyUSB0", 115200, true},
                           SlotConfig{"Bench B", "/dev/ttyUSB1", std::nullopt, false}};
        const QString path = dir_.filePath(QStringLiteral("slots.ini"));
        QVERIFY(writeSlotsFile(path, config).isEmpty());
        StationConfig back;
        QVERIFY(readSlotsFile(path, back).error.isEmpty());
        QCOMPARE(back.firmware, config.firmware);
        QCOMPARE(back.baud, 38400);
        QCOMPARE(back.serialFromBanner, config.serialFromBanner);
        QVERIFY(!back.sound);
        QCOMPARE(back.slotList.size(), 2);
        QCOMPARE(back.slotList.at(0).name, QStringLiteral("Bench A"));
        QCOMPARE(back.slotList.at(0).baud, std::optional<qint32>(115200));
        QVERIFY(back.slotList.at(0).carriageReturnStart);
        QVERIFY(!back.slotList.at(1).baud);

        QVERIFY(writeFile(dir_.filePath("bad.ini"), "[Slot1]\nDevice=/dev/a\nColour=red\n"));
        QVERIFY(writeFile(dir_.filePath("scan.ini"), "[Station]\nSerialSource=scan\n[Slot1]\n"
                                                     "Device=/dev/a\n"));
        // In turn: a slots file with an unknown key, headless with neither --once nor --auto, no
        // firmware given, and a station that takes its serials by scan. Each has one fault only,
        // so that the refusal can have no other cause.
        for (const QStringList& args :
             {QStringList{"--headless", "--once", "--slots", dir_.filePath("bad.ini"), "--firmware",
                          firmware_},
              QStringList{"--headless", "--device", "/dev/a", "--firmware", firmware_},
              QStringList{"--headless", "--once", "--device", "/dev/a"},
              // Scans come through the window only.
              QStringList{"--headless", "--once", "--slots", dir_.filePath("scan.ini"),
                          "--firmware", firmware_}}) {
            QProcess station;
            station.start(QStringLiteral(TQX_STATION_PATH), args);
            QVERIFY(station.waitForFinished(10000));
            QCOMPARE(station.exitCode(), 64);
            // Nothing on standard output, where a run would print its results.
            QVERIFY(station.readAllStandardOutput().isEmpty());
        }
    }

    // Each unit's serial found in its own banner by the slots file's expression, in its record.
    void serialFromEachBanner() {
        std::vector<std::unique_ptr<SimProcess>> sims;
        QByteArray iniText =
            "[Station]\nFirmware=" + firmware_.toUtf8() + "\nSerialFromBanner=S/N (\\S+)\n";
        const QStringList serials{"TQX-000101", "TQX-000102"};
        for (qsizetype i = 0; i < serials.size(); ++i) {
            sims.push_back(std::make_unique<SimProcess>());
            const QString device = sims.back()->start({"--serial", serials.at(i)});
            QVERIFY2(!device.isEmpty(), qPrintable(sims.back()->readStandardError()));
            // The sections are numbered from 1 and have no Name. The firmware's absolute path is
            // in the station section, so the command line below can leave out both --firmware and
            // --device.
            iniText += "[Slot" + QByteArray::number(i + 1) + "]\nDevice=" + device.toUtf8() + '\n';
        }
        const QString path = dir_.filePath(QStringLiteral("banner.ini"));
        QVERIFY(writeFile(path, iniText));
        const QString log = dir_.filePath(QStringLiteral("banner.jsonl"));
        QProcess station;
        station.start(QStringLiteral(TQX_STATION_PATH), {"--headless", "--once", "--slots", path,
                                                         "--trace-dir", dir_.path(), "--log", log});
        QVERIFY(station.waitForFinished(60000));
        QVERIFY2(station.exitCode() == 0, station.readAllStandardOutput().constData());
        const QList<QJsonObject> records = logRecords(log);
        QCOMPARE(records.size(), 2);
        // The serial is checked against the unit at the very device the record names. Comparing
        // just the set of serials would pass even if the two had been swapped between slots.
        for (qsizetype i = 0; i < serials.size(); ++i) {
            const auto record = std::find_if(records.begin(), records.end(), [&](const auto& r) {
                return r.value("device").toString() == sims[size_t(i)]->devicePath();
            });
            QVERIFY(record != records.end());
            QCOMPARE(record->value("unit"), QJsonValue(QJsonObject{{"serial", serials.at(i)},
                                                                   {"serial_source", "banner"}}));
        }
    }

    // A firmware file that is not there wakes no unit: the station looks before any slot
    // opens its port, and the refusal is in the log.
    void missingFirmwareWakesNoUnit() {
        // A folder of its own, so the missing file cannot be there by chance and the log holds
        // this run's record alone.
        QTemporaryDir run;
        QVERIFY(run.isValid());
        SimProcess sim;
        const QString device = sim.start({});
        QVERIFY2(!device.isEmpty(), qPrintable(sim.readStandardError()));
        const QString log = run.filePath(QStringLiteral("loads.jsonl"));
        const QString missing = run.filePath(QStringLiteral("not-there.s19"));
        QProcess station;
        station.start(QStringLiteral(TQX_STATION_PATH),
                      {"--headless", "--once", "--firmware", missing, "--trace-dir", run.path(),
                       "--log", log, "--device", device});
        QVERIFY(station.waitForFinished(20000));
        // A missing firmware file is a failed run with exit code 1, and a record is left for it,
        // unlike the refused arguments that give 64.
        QCOMPARE(station.exitCode(), 1);
        const QByteArray printed = station.readAllStandardOutput() + station.readAllStandardError();
        QVERIFY2(printed.contains(QFile::encodeName(missing) + ": File not found"),
                 printed.constData());
        // Told once by the station itself, which started no loader for it.
        QVERIFY2(printed.contains("No unit is loaded until it is mended"), printed.constData());
        sim.terminate();
        // Never woken: it said nothing and heard nothing.
        QCOMPARE(sim.report().value("sent").toString(), QString());
        QCOMPARE(sim.report().value("received").toString(), QString());
        // No loader ran, so this record can only come from the station itself.
        const QList<QJsonObject> records = logRecords(log);
        QCOMPARE(records.size(), 1);
        QCOMPARE(records.constFirst().value("outcome").toString(), QStringLiteral("file-problem"));
    }
};

// Makes a main() with a QCoreApplication: the tests need an event loop for processes, timers and
// signals, but no display. The moc output is included below because the Q_OBJECT class is defined
// in this source file and not in a header.
QTEST_GUILESS_MAIN(TstStation)
#include "tst_station.moc"
