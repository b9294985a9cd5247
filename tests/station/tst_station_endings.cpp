// tqxload-station ended or disturbed from outside, against the simulator: its terminal hung
// up, SIGHUP to its process group, its stdout closed under Auto, a slot name too long for a
// file name, its trace folder gone. Each leaves one true record per load, the traces it
// names, and an exit status that agrees with the log.
#include "run/station.h"
#include "sim_process.h"
#include "station_fixture.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcess>
#include <QScopeGuard>
#include <QSet>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

using namespace tqx;
using namespace tqx::station;
using namespace station_fixture;

namespace {

// The far end of a pseudo-terminal whose near end becomes a child's controlling terminal.
struct Terminal {
    int master = -1;
    QByteArray slaveName;
    Terminal() {
        master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master >= 0 && ::grantpt(master) == 0 && ::unlockpt(master) == 0) {
            slaveName = ::ptsname(master);
        }
    }
    ~Terminal() { hangUp(); }
    // Closing the only master is what the kernel sees when a terminal window closes.
    void hangUp() {
        if (master >= 0) {
            ::close(master);
            master = -1;
        }
    }
};

// Until the loader is part-way through sending the file: what it has written grew at eight
// looks a tenth of a second apart, by 8000 bytes in all. What it writes before it sends (a few
// events, or a copy of the firmware made at once where it makes one) cannot pass for that.
bool partWayThroughTheFile(qint64 pid) {
    const QDeadlineTimer deadline(20000);
    qint64 first = -1;
    qint64 last = -1;
    int grew = 0;
    while (!deadline.hasExpired()) {
        const qint64 now = station_fixture::bytesWrittenBy(pid);
        if (first < 0 && now >= 0) {
            first = now;
        }
        if (last >= 0 && now > last) {
            ++grew;
        }
        last = now;
        if (grew >= 8 && now - first >= 8000) {
            return true;
        }
        QTest::qWait(100);
    }
    return false;
}

} // namespace

class TstStationEndings : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    QString firmware_;
    static constexpr qint64 kFileLines = 2001;

private slots:
    void initTestCase() {
        QVERIFY(dir_.isValid());
        firmware_ = dir_.filePath(QStringLiteral("fw.s19"));
        QVERIFY(writeFile(firmware_, sRecords(2000)));
    }

    void endings_data() {
        QTest::addColumn<QString>("ending");
        QTest::addColumn<QStringList>("slotNames"); // empty name: the device's own
        QTest::addColumn<int>("units");             // loads, one after another under Auto
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("outcome"); // every record's
        QTest::addColumn<bool>("traced");     // every record names its trace
        QTest::addColumn<QString>("said");    // part of stdout + stderr; empty: not read

        QTest::newRow("terminal hung up")
            << "hang-up" << QStringList{"", ""} << 2 << 1 << "interrupted" << true << "";
        QTest::newRow("SIGHUP to the window")
            << "sighup-window" << QStringList{"", ""} << 2 << 0 << "interrupted" << true << "";
        QTest::newRow("SIGHUP to its process group")
            << "sighup-group" << QStringList{"", ""} << 2 << 1 << "interrupted" << true
            << "0 confirmed, 2 failed";
        QTest::newRow("stdout closed under Auto")
            << "close-stdout" << QStringList{""} << 3 << 0 << "confirmed" << true
            << "standard output cannot be written";
        // 100 three-byte characters each, alike in their first 297 bytes.
        QTest::newRow("300-byte slot names")
            << "once"
            << QStringList{QString(99, QChar(0x8C37)) + u'A', QString(99, QChar(0x8C37)) + u'B'}
            << 2 << 0 << "confirmed" << true << "2 confirmed, 0 failed";
        QTest::newRow("trace folder gone")
            << "trace-folder-gone" << QStringList{""} << 1 << 1 << "confirmed" << false
            << "1 confirmed, 0 failed, but 1 trace missing: none was written to ";
    }
    void endings() {
        QFETCH(QString, ending);
        QFETCH(QStringList, slotNames);
        QFETCH(int, units);
        QFETCH(int, exitCode);
        QFETCH(QString, outcome);
        QFETCH(bool, traced);
        QFETCH(QString, said);
        QTemporaryDir run;
        QVERIFY(run.isValid());
        const QString log = run.filePath(QStringLiteral("loads.jsonl"));
        const QString traces = run.filePath(QStringLiteral("traces"));
        QVERIFY(QDir().mkdir(traces));
        const bool autoMode = ending == u"close-stdout";

        std::vector<std::unique_ptr<SimProcess>> sims;
        const auto plugIn = [&sims](const QStringList& args) {
            sims.push_back(std::make_unique<SimProcess>());
            return sims.back()->start(args);
        };
        // The window runs on the offscreen platform, Auto loading every present slot at once.
        const bool window = ending == u"sighup-window";
        QStringList args{"--firmware", firmware_, "--trace-dir", traces, "--log", log};
        args << (window     ? QStringList{"--auto", "--settle", "0"}
                 : autoMode ? QStringList{"--headless", "--auto"}
                            : QStringList{"--headless", "--once"});
        QString link;
        if (autoMode) {
            link = run.filePath(QStringLiteral("bench"));
            args << "--settle"
                 << "0.2"
                 << "--device" << link;
        } else {
            QByteArray slotsText = "[Station]\n";
            for (int i = 0; i < slotNames.size(); ++i) {
                // Paced, so that an ending from outside finds every load mid-file.
                const QString device = plugIn({"--rate", "115200"});
                QVERIFY2(!device.isEmpty(), qPrintable(sims.back()->readStandardError()));
                slotsText +=
                    "[Slot" + QByteArray::number(i + 1) + "]\nDevice=" + device.toUtf8() + '\n';
                if (!slotNames.at(i).isEmpty()) {
                    slotsText += "Name=" + slotNames.at(i).toUtf8() + '\n';
                }
            }
            QVERIFY(writeFile(run.filePath("slots.ini"), slotsText));
            args << "--slots" << run.filePath("slots.ini");
        }

        Terminal terminal;
        int outPipe[2] = {-1, -1}; // the station's stdout under Auto, read here like `head -1`
        const auto closeOutPipe = qScopeGuard([&outPipe] {
            for (const int fd : outPipe) {
                if (fd >= 0) {
                    ::close(fd);
                }
            }
        });
        QProcess station;
        if (ending == u"hang-up") {
            QVERIFY(!terminal.slaveName.isEmpty());
            // Its own session, with the terminal as its controlling terminal and its console.
            station.setStandardInputFile(QProcess::nullDevice());
            station.setChildProcessModifier([name = terminal.slaveName] {
                ::setsid();
                const int tty = ::open(name.constData(), O_RDWR);
                if (tty < 0) {
                    ::_exit(126);
                }
                ::dup2(tty, STDIN_FILENO);
                ::dup2(tty, STDOUT_FILENO);
                ::dup2(tty, STDERR_FILENO);
            });
        } else if (ending == u"sighup-group") {
            station.setChildProcessModifier([] { ::setpgid(0, 0); });
        } else if (autoMode) {
            QCOMPARE(::pipe2(outPipe, O_CLOEXEC), 0);
            station.setChildProcessModifier([fd = outPipe[1]] {
                if (::dup2(fd, STDOUT_FILENO) < 0) {
                    ::_exit(126);
                }
            });
        }
        station.start(QStringLiteral(TQX_STATION_PATH), args);
        QVERIFY(station.waitForStarted());
        if (outPipe[1] >= 0) {
            ::close(outPipe[1]);
            outPipe[1] = -1;
        }

        QByteArray printed;
        if (autoMode) {
            for (int unit = 1; unit <= units; ++unit) {
                QVERIFY(!plugIn({"--sessions", "0", "--link", link}).isEmpty());
                QTRY_COMPARE_WITH_TIMEOUT(logRecords(log).size(), unit, 30000);
                if (unit == 1) {
                    char line[256];
                    const ssize_t n = ::read(outPipe[0], line, sizeof line);
                    QVERIFY(n > 0);
                    QVERIFY2(QByteArray(line, n).contains("confirmed in"), line);
                    // As `| head -1` does once it has its line; more units must still load.
                    ::close(outPipe[0]);
                    outPipe[0] = -1;
                }
                QVERIFY(sims.back()->terminate() >= 0); // the unit goes away
                QTest::qWait(500);
            }
            ::kill(pid_t(station.processId()), SIGINT);
        } else if (ending == u"hang-up" || ending == u"sighup-group" || window ||
                   ending == u"trace-folder-gone") {
            QList<qint64> loaders;
            QTRY_COMPARE_WITH_TIMEOUT((loaders = loadersOf(station.processId())).size(), units,
                                      10000);
            for (const qint64 pid : loaders) {
                QVERIFY2(partWayThroughTheFile(pid), qPrintable(QString::number(pid)));
            }
            if (ending == u"hang-up") {
                terminal.hangUp();
            } else if (ending == u"sighup-group") {
                ::kill(-pid_t(station.processId()), SIGHUP);
            } else if (window) {
                ::kill(pid_t(station.processId()), SIGHUP);
            } else {
                QVERIFY(QDir(traces).removeRecursively());
            }
        }
        QVERIFY(station.waitForFinished(60000));
        QCOMPARE(station.exitStatus(), QProcess::NormalExit);
        QCOMPARE(station.exitCode(), exitCode);
        printed += station.readAllStandardError();
        if (!autoMode) {
            printed += station.readAllStandardOutput();
        }
        QVERIFY2(printed.contains(said.toUtf8()), printed.constData());

        const QList<QJsonObject> records = logRecords(log);
        QCOMPARE(records.size(), units);
        QSet<QString> ids;
        QSet<QString> traceFiles;
        for (const QJsonObject& record : records) {
            ids.insert(record.value("id").toString());
            QCOMPARE(record.value("outcome").toString(), outcome);
            const qint64 lines = record.value("lines_sent").toInteger();
            if (outcome == u"interrupted") {
                QVERIFY2(lines > 0 && lines < kFileLines, qPrintable(QString::number(lines)));
            } else {
                QCOMPARE(lines, kFileLines);
            }
            const QString trace = record.value("trace").toString();
            if (traced) {
                QVERIFY2(QFileInfo(trace).size() > 0, qPrintable(trace));
                QVERIFY(QFile::encodeName(QFileInfo(trace).fileName()).size() <= 255);
                traceFiles.insert(trace);
            } else {
                QVERIFY2(trace.isEmpty(), qPrintable(trace));
                // Why, in the loader's words.
                QVERIFY(!record.value("message").toString().isEmpty());
            }
        }
        QCOMPARE(ids.size(), units);
        if (traced) {
            QCOMPARE(traceFiles.size(), units);
        }
    }

    // A loader that wrote its record and died before telling its result: the slot shows and
    // counts what the log says, and the station adds no record of its own, also when the log
    // was rotated after that record (the record is found by its id, wherever it went).
    void loaderDeadAfterItsRecord_data() {
        QTest::addColumn<QString>("afterRecord"); // shell run after the record is written
        QTest::newRow("record in the log") << QString();
        QTest::newRow("log rotated after the record") << QStringLiteral("mv \"$log\" \"$log.1\"");
    }
    void loaderDeadAfterItsRecord() {
        QFETCH(QString, afterRecord);
        QTemporaryDir run;
        QVERIFY(run.isValid());
        const QString port = run.filePath(QStringLiteral("port"));
        QVERIFY(writeFile(port, {}));
        const QString loader = run.filePath(QStringLiteral("records-then-dies"));
        // Writes a confirmed record under the id it was given, then is killed.
        QVERIFY(writeFile(loader, QStringLiteral(R"(#!/bin/sh
while [ $# -gt 0 ]; do
  case "$1" in
    --log) log="$2"; shift ;;
    --record-id) id="$2"; shift ;;
  esac
  shift
done
printf '{"id":"%s","outcome":"confirmed","message":"","lines_sent":2001}\n' "$id" >> "$log"
%1
kill -9 $$
)")
                                      .arg(afterRecord)
                                      .toUtf8()));
        QVERIFY(QFile::setPermissions(loader, QFile::ReadOwner | QFile::ExeOwner));
        StationConfig config;
        config.firmware = firmware_;
        config.traceFolder = run.path();
        config.logPath = run.filePath(QStringLiteral("loads.jsonl"));
        // Some loads before this one, so that the log's size at its start is past zero.
        QVERIFY(writeFile(config.logPath, "{\"id\":\"earlier\",\"outcome\":\"confirmed\"}\n"));
        config.slotList = {SlotConfig{"late", port, std::nullopt, false}};
        Station station(config, loader);
        QSignalSpy idle(&station, &Station::idle);
        QCOMPARE(station.loadAll(), 1);
        QVERIFY(idle.wait(10000));
        QCOMPARE(slotStateText(station.slot(0)), QStringLiteral("confirmed"));
        QCOMPARE(station.confirmedCount(), 1);
        QCOMPARE(station.failedCount(), 0);
        const QList<QJsonObject> records =
            logRecords(config.logPath + QStringLiteral(".1")) + logRecords(config.logPath);
        QCOMPARE(records.size(), 2);
        QCOMPARE(records.constLast().value("outcome").toString(), QStringLiteral("confirmed"));
        QVERIFY(records.constLast().value("id").toString() != QStringLiteral("earlier"));
    }

    // The record the station writes for a loader that died without one follows the settings
    // file like every program: with LogRotateMiB=0 a log past the default size is not
    // rotated, and the rotated file beside it (older records, never shipped) stays.
    void stationRecordKeepsRotatedLog() {
        QTemporaryDir run;
        QVERIFY(run.isValid());
        const QString port = run.filePath(QStringLiteral("port"));
        QVERIFY(writeFile(port, {}));
        const QString loader = run.filePath(QStringLiteral("dies-at-once"));
        QVERIFY(writeFile(loader, "#!/bin/sh\nkill -9 $$\n"));
        QVERIFY(QFile::setPermissions(loader, QFile::ReadOwner | QFile::ExeOwner));
        const QString settings = run.filePath(QStringLiteral("TQXLoad.ini"));
        QVERIFY(writeFile(settings, "[Settings]\r\nLogRotateMiB=0\r\n"));
        StationConfig config;
        config.firmware = firmware_;
        config.traceFolder = run.path();
        config.settingsFile = settings;
        config.logPath = run.filePath(QStringLiteral("loads.jsonl"));
        const QString rotated = config.logPath + QStringLiteral(".1");
        QByteArray older;
        for (int i = 0; i < 1000; ++i) {
            older +=
                QStringLiteral("{\"id\":\"older-%1\",\"outcome\":\"confirmed\"}\n").arg(i).toUtf8();
        }
        QVERIFY(writeFile(rotated, older));
        // Past the default 64 MiB without writing it: a sparse file ending in a line end.
        {
            QFile log(config.logPath);
            QVERIFY(log.open(QIODevice::WriteOnly));
            QVERIFY(log.resize(65 * 1024 * 1024 - 1));
            QVERIFY(log.seek(log.size()));
            QCOMPARE(log.write("\n"), 1);
        }
        config.slotList = {SlotConfig{"killed", port, std::nullopt, false}};
        Station station(config, loader);
        QSignalSpy idle(&station, &Station::idle);
        QCOMPARE(station.loadAll(), 1);
        QVERIFY(idle.wait(10000));
        QCOMPARE(station.failedCount(), 1);

        QFile rotatedAfter(rotated);
        QVERIFY(rotatedAfter.open(QIODevice::ReadOnly));
        QCOMPARE(rotatedAfter.readAll(), older);
        QFile log(config.logPath);
        QVERIFY(log.open(QIODevice::ReadOnly));
        QVERIFY(log.size() > 65 * 1024 * 1024);
        QVERIFY(log.seek(65 * 1024 * 1024));
        const QJsonObject record = QJsonDocument::fromJson(log.readAll()).object();
        QCOMPARE(record.value("slot").toString(), QStringLiteral("killed"));
        QCOMPARE(record.value("signal").toInt(), SIGKILL);
    }
};

QTEST_GUILESS_MAIN(TstStationEndings)
#include "tst_station_endings.moc"
