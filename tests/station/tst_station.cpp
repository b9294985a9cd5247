// tqxload-station against several simulators at once: headless --once and --auto through the
// built program, Stop through the station core, and the slots file's refusals.
#include "sim_process.h"
#include "slots_file.h"
#include "station.h"
#include "station_fixture.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QSet>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>
#include <memory>

using namespace tqx;
using namespace tqx::station;
using namespace station_fixture;

class TstStation : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    QString firmware_;
    QByteArray firmwareBytes_;

private slots:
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
        const QStringList faults[] = {
            {}, {"--error-after", "300"}, {"--ignore-load"}, {}, {"--hangup-after", "300"}};
        const QString expected[] = {"confirmed", "device-error", "timed-out", "confirmed",
                                    "port-error"};
        std::vector<std::unique_ptr<SimProcess>> sims;
        QStringList args{"--headless",  "--once",    "--firmware", firmware_,
                         "--trace-dir", dir_.path(), "--log",      dir_.filePath("once.jsonl")};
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
        QCOMPARE(station.exitCode(), 1);
        QVERIFY2(out.contains("2 confirmed, 3 failed"), out.constData());
        QVERIFY2(out.contains(": failed: Timed out - please see Help"), out.constData());
        QVERIFY2(out.contains(": confirmed in "), out.constData());

        const QList<QJsonObject> records = logRecords(dir_.filePath("once.jsonl"));
        QCOMPARE(records.size(), 5);
        QSet<QString> traces;
        for (size_t i = 0; i < sims.size(); ++i) {
            const QString device = sims[i]->devicePath();
            const auto record = std::find_if(records.begin(), records.end(), [&](const auto& r) {
                return r.value("device").toString() == device;
            });
            QVERIFY2(record != records.end(), qPrintable(device));
            QCOMPARE(record->value("outcome").toString(), expected[i]);
            QCOMPARE(record->value("slot").toString(), QFileInfo(device).fileName());
            const QJsonObject fw = record->value("firmware").toObject();
            QCOMPARE(fw.value("size").toInteger(), firmwareBytes_.size());
            // The digest is of the bytes read: the whole file's for a whole load, nothing for a
            // load that never got the go-ahead.
            if (expected[i] == u"confirmed") {
                QCOMPARE(fw.value("sha256").toString().toLatin1(), sha256Hex(firmwareBytes_));
            } else if (expected[i] == u"timed-out") {
                QVERIFY(fw.value("sha256").isNull());
            }
            const QString trace = record->value("trace").toString();
            QVERIFY2(QFileInfo(trace).size() > 0, qPrintable(trace));
            QVERIFY(QFileInfo(trace).fileName().startsWith(QFileInfo(device).fileName() + ' '));
            traces.insert(trace);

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
        QCOMPARE(traces.size(), 5);
    }

    // A slot's unit plugged in after the start is loaded once, and again only after it went
    // away and a unit came back.
    void autoLoadsEachArrivalOnce() {
        const QString link = dir_.filePath(QStringLiteral("bench-a"));
        const QString log = dir_.filePath(QStringLiteral("auto.jsonl"));
        QProcess station;
        station.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        station.start(QStringLiteral(TQX_STATION_PATH),
                      {"--headless", "--auto", "--settle", "0.3", "--device", link, "--firmware",
                       firmware_, "--trace-dir", dir_.path(), "--log", log});
        QVERIFY(station.waitForStarted());
        QByteArray out;
        QTest::qWait(500); // the slot waits for a device that is not there

        for (int unit = 1; unit <= 2; ++unit) {
            SimProcess sim;
            QVERIFY(!sim.start({"--sessions", "0", "--link", link}).isEmpty());
            QTRY_VERIFY_WITH_TIMEOUT(
                (out += station.readAllStandardOutput()).count("confirmed in") == unit, 30000);
            // The same unit stays plugged in: no second load.
            QTest::qWait(1500);
            QCOMPARE(logRecords(log).size(), unit);
            QVERIFY(sim.terminate() >= 0); // removes the link: the unit goes away
        }
        ::kill(pid_t(station.processId()), SIGINT);
        QVERIFY(station.waitForFinished(10000));
        out += station.readAllStandardOutput();
        QCOMPARE(station.exitCode(), 0);
        QVERIFY2(out.contains("2 confirmed, 0 failed"), out.constData());
    }

    // Stop on one slot ends its child through Ctrl-C; the other slot's load goes on.
    void stopOneWhileAnotherCompletes() {
        SimProcess slow;
        SimProcess fast;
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
        QSignalSpy idle(&station, &Station::idle);
        QCOMPARE(station.loadAll(), 2);
        QTRY_VERIFY_WITH_TIMEOUT(station.slot(0).percent > 0, 20000);
        station.stop(0);
        QVERIFY(idle.wait(60000));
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

    // A loader that dies without its result: the slot fails with the signal, and the station
    // writes the record the loader could not.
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
        QTRY_VERIFY_WITH_TIMEOUT(station.slot(0).percent > 0, 20000);
        // The child is the only tqxload-cli this test started; find it by its parent.
        qint64 child = 0;
        for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
            QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
            if (!stat.open(QIODevice::ReadOnly)) {
                continue;
            }
            const QByteArray text = stat.readAll();
            const QList<QByteArray> after = text.mid(text.lastIndexOf(')') + 2).split(' ');
            if (text.contains("(tqxload-cli)") && after.size() > 1 &&
                after.at(1).toLongLong() == QCoreApplication::applicationPid()) {
                child = entry.toLongLong();
            }
        }
        QVERIFY(child > 0);
        ::kill(pid_t(child), SIGKILL);
        QVERIFY(idle.wait(10000));
        QCOMPARE(station.slot(0).state, SlotState::Failed);
        QCOMPARE(slotStateText(station.slot(0)),
                 QStringLiteral("failed: the loader ended unexpectedly (signal 9)"));
        const QList<QJsonObject> records = logRecords(config.logPath);
        QCOMPARE(records.size(), 1);
        QCOMPARE(records.constFirst().value("outcome").toString(), QStringLiteral("port-error"));
        QCOMPARE(records.constFirst().value("slot").toString(), QStringLiteral("doomed"));
    }

    void slotsFileRefusals_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("error");
        QTest::newRow("unknown key") << QByteArray("[Slot1]\nDevice=/dev/a\nSpeed=9600\n")
                                     << "line 3: unknown key Speed in [Slot1]";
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
    }
    void slotsFileRefusals() {
        QFETCH(QByteArray, text);
        QFETCH(QString, error);
        StationConfig config;
        const SlotsFileResult result = parseSlotsText(text, QStringLiteral("bench.ini"), config);
        QVERIFY2(result.error.startsWith(QStringLiteral("bench.ini, ") + error),
                 qPrintable(result.error));
        QVERIFY(config.slotList.isEmpty());
    }

    // What the window writes reads back the same; and the program refuses a bad file before
    // starting anything.
    void slotsFileRoundTripAndUsage() {
        StationConfig config;
        config.firmware = QStringLiteral("/srv/fw.s19");
        config.baud = 38400;
        config.slotList = {SlotConfig{"Bench A", "/dev/ttyUSB0", 115200, true},
                           SlotConfig{"Bench B", "/dev/ttyUSB1", std::nullopt, false}};
        const QString path = dir_.filePath(QStringLiteral("slots.ini"));
        QVERIFY(writeSlotsFile(path, config).isEmpty());
        StationConfig back;
        QVERIFY(readSlotsFile(path, back).error.isEmpty());
        QCOMPARE(back.firmware, config.firmware);
        QCOMPARE(back.baud, 38400);
        QCOMPARE(back.slotList.size(), 2);
        QCOMPARE(back.slotList.at(0).name, QStringLiteral("Bench A"));
        QCOMPARE(back.slotList.at(0).baud, std::optional<qint32>(115200));
        QVERIFY(back.slotList.at(0).carriageReturnStart);
        QVERIFY(!back.slotList.at(1).baud);

        QVERIFY(writeFile(dir_.filePath("bad.ini"), "[Slot1]\nDevice=/dev/a\nColour=red\n"));
        for (const QStringList& args :
             {QStringList{"--headless", "--once", "--slots", dir_.filePath("bad.ini"), "--firmware",
                          firmware_},
              QStringList{"--headless", "--device", "/dev/a", "--firmware", firmware_},
              QStringList{"--headless", "--once", "--device", "/dev/a"}}) {
            QProcess station;
            station.start(QStringLiteral(TQX_STATION_PATH), args);
            QVERIFY(station.waitForFinished(10000));
            QCOMPARE(station.exitCode(), 64);
            QVERIFY(station.readAllStandardOutput().isEmpty());
        }
    }
};

QTEST_GUILESS_MAIN(TstStation)
#include "tst_station.moc"
