// Whole loads, run by RunLoad against the device simulator (or a scripted device) on a
// pseudo-terminal: what reaches the device, what the person is told, how the load ends.
#include "load/firmware_sender.h"
#include "load/load_run.h"
#include "load/load_state.h"
#include "session/load_session.h"
#include "settings/executable_path.h"
#include "settings/loader_settings.h"
#include "sim_process.h"
#include "tick_clock.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QScopeGuard>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <fcntl.h>
#include <functional>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

using namespace tqx;

namespace {

// Records what the load tells a person. Boxes return at once.
class TestFrontEnd : public LoadFrontEnd, public ProgressDisplay {
public:
    QStringList errors;
    QStringList exceptions;
    QList<int> gauge;
    QList<TransferProgress> progress;
    QList<qint64> errorTimesMs; // when each error box opened, on the load's clock
    quint32 startMs = 0;
    std::function<void(TLoadState)> onState;

    void start() { startMs = millisecondClock(); }
    void showError(const QString& message) override {
        errors << message;
        errorTimesMs << qint64(millisecondClock() - startMs);
    }
    void loadStateChanged(TLoadState state) override {
        if (onState) {
            onState(state);
        }
    }
    void showException(const QString& message) override { exceptions << message; }
    std::optional<QString> choosePort(const QList<PortCandidate>&) override { return std::nullopt; }
    ProgressDisplay& progressDisplay() override { return *this; }
    void setProgress(int percent) override { gauge << percent; }
    void transferProgress(const TransferProgress& p) override {
        progress << p;
        if (progress.size() == 1 && onFirstProgress) {
            onFirstProgress();
        }
    }
    std::function<void()> onFirstProgress; // once the file is under way
};

double processCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Times this process has gone to sleep of its own accord so far.
long voluntarySleeps() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_nvcsw;
}

// A device played by the test itself, for answers the simulator has no option for. It owns a
// pty master; `onReceive` sees everything received so far and may answer.
class ScriptedDevice {
public:
    QByteArray received;
    std::function<void(ScriptedDevice&)> onReceive;

    ScriptedDevice() {
        fd_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0 || grantpt(fd_) != 0 || unlockpt(fd_) != 0) {
            return;
        }
        termios t{};
        tcgetattr(fd_, &t);
        cfmakeraw(&t);
        tcsetattr(fd_, TCSANOW, &t);
        path_ = QString::fromLocal8Bit(ptsname(fd_));
        // Holding the slave open keeps the master from reading EIO before and after the loader.
        slave_ = ::open(ptsname(fd_), O_RDWR | O_NOCTTY | O_CLOEXEC);
        notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
        QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { readAll(); });
    }
    ~ScriptedDevice() {
        notifier_.reset();
        if (slave_ >= 0) {
            ::close(slave_);
        }
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    QString path() const { return path_; }
    void write(const QByteArray& bytes) {
        QVERIFY(::write(fd_, bytes.constData(), size_t(bytes.size())) == bytes.size());
    }

private:
    void readAll() {
        char buf[4096];
        ssize_t n;
        bool got = false;
        while ((n = ::read(fd_, buf, sizeof buf)) > 0) {
            received.append(buf, n);
            got = true;
        }
        if (got && onReceive) {
            onReceive(*this);
        }
    }
    int fd_ = -1;
    int slave_ = -1;
    QString path_;
    std::unique_ptr<QSocketNotifier> notifier_;
};

QByteArray wire(const QList<QByteArray>& lines) {
    QByteArray out;
    for (const QByteArray& line : lines) {
        out += line + '\r';
    }
    return out;
}

// Turns a trace file back into the two byte streams it recorded, checking its layout.
struct TraceStreams {
    QByteArray transmitted;
    QByteArray received;
    QString problem; // empty when the layout is right
};

TraceStreams parseTrace(const QByteArray& text) {
    TraceStreams out;
    if (text.endsWith("\r\n")) {
        out.problem = "ends with a line break";
    }
    const QList<QByteArray> lines = text.split('\n');
    QByteArray* stream = nullptr;
    bool expectHeader = true;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        QByteArray line = lines[i];
        if (i + 1 < lines.size()) {
            if (!line.endsWith('\r')) {
                out.problem = QString("line %1 not ended by CR LF").arg(i + 1);
                return out;
            }
            line.chop(1);
        }
        if (expectHeader) {
            if (line == "Transmit: ") {
                stream = &out.transmitted;
            } else if (line == "Receive: ") {
                stream = &out.received;
            } else {
                out.problem = QString("line %1: no section header").arg(i + 1);
                return out;
            }
            expectHeader = false;
            continue;
        }
        if (line.isEmpty()) {
            expectHeader = true;
            continue;
        }
        if (line.size() > 78) {
            out.problem = QString("line %1 longer than 78").arg(i + 1);
        }
        for (qsizetype k = 0; k < line.size(); ++k) {
            if (line[k] == '[') {
                stream->append(char(line.mid(k + 1, 2).toInt(nullptr, 16)));
                k += 3;
            } else {
                stream->append(line[k]);
            }
        }
    }
    return out;
}

} // namespace

class LoadRunTest : public QObject {
    Q_OBJECT

    QTemporaryDir dir;
    TSerialPort port;
    TestFrontEnd front;

    QString writeFirmware(const QByteArray& contents) {
        const QString path = dir.filePath("firmware.s19");
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            f.write(contents) != contents.size()) {
            return {};
        }
        return path;
    }

    LoadResult load(const QString& device, const QString& firmwarePath, bool crStart) {
        const auto onState = std::move(front.onState);
        front = TestFrontEnd{};
        front.onState = onState;
        front.start();
        FirmwareFileName = QFile::encodeName(firmwarePath);
        port.setDevicePath(device);
        LoadOptions options;
        options.carriageReturnStart = crStart;
        options.waitLimitMs = waitLimitMs;
        // A load that never ends by itself fails the test instead of hanging it.
        watchdogFired = false;
        QTimer watchdog;
        watchdog.setSingleShot(true);
        connect(&watchdog, &QTimer::timeout, [this] {
            watchdogFired = true;
            InterruptLoad();
        });
        watchdog.start(30000);
        // As the window runs it: a file with problems goes anyway, a missing one is the
        // load's to report.
        LoadSession session(FirmwareFileName, {}, dir.path(), FirmwarePolicy{true});
        if (session.prepare() == FirmwareVerdict::Refused) {
            front.showError(session.refusal());
            lastResult = session.refusedResult();
            return lastResult;
        }
        if (afterCheck) {
            afterCheck();
        }
        lastResult = session.load(port, front, options);
        lastRecord = session.finishRecord(lastResult, {});
        return lastResult;
    }
    LoadResult lastResult;
    LoadRecord lastRecord;
    std::function<void()> afterCheck; // between the check and the port's opening
    bool watchdogFired = false;
    qint64 waitLimitMs = 0;

    static QString tracePath() { return executableFilePath() + ".trc"; }

    // The trace written beside the program; its device side checked against the simulator's.
    static TraceStreams traceStreams(const QJsonObject& report) {
        QFile trace(tracePath());
        if (!trace.open(QIODevice::ReadOnly)) {
            return {{}, {}, "no trace written"};
        }
        TraceStreams streams = parseTrace(trace.readAll());
        if (streams.problem.isEmpty() &&
            streams.received != report.value("sent").toString().toLatin1()) {
            streams.problem = "the trace's received bytes are not what the device sent";
        }
        return streams;
    }
    // The trace must hold exactly what the device received and sent.
    static void verifyTrace(const QJsonObject& report) {
        const TraceStreams streams = traceStreams(report);
        QCOMPARE(streams.problem, QString());
        QCOMPARE(streams.transmitted, report.value("received").toString().toLatin1());
    }

    static QList<QByteArray> srecordLines(int count) {
        QList<QByteArray> lines;
        for (int i = 0; i < count; ++i) {
            lines << "S1130000" + QByteArray::number(i).rightJustified(40, '0');
        }
        return lines;
    }
    static QByteArray crlfFile(const QList<QByteArray>& lines) {
        QByteArray file;
        for (const QByteArray& line : lines) {
            file += line + "\r\n";
        }
        return file;
    }

    // A dialogue through the simulator; returns its report after it has exited.
    QJsonObject simLoad(const QStringList& simArgs, const QByteArray& firmware, bool crStart,
                        LoadResult& result) {
        SimProcess sim;
        const QString device = sim.start(simArgs);
        if (device.isEmpty()) {
            return {};
        }
        result = load(device, writeFirmware(firmware), crStart);
        sim.waitForFinished(10000);
        return sim.report();
    }

private slots:
    void initTestCase() {
        QVERIFY(dir.isValid());
        // What each front end does with its port: the protocol hears every event.
        connect(&port, &TSerialPort::OnTriggerData, this,
                [this](quint16 handle) { HandleTrigger(port, handle); });
        connect(&port, &TSerialPort::OnTriggerTimer, this,
                [this](quint16 handle) { HandleTrigger(port, handle); });
        PortNumber = 1; // the device path set on the port wins over the port number
        BaudRate = 38400;
    }

    void init() {
        waitLimitMs = 0;
        QFile::remove(tracePath());
    }

    void cleanup() {
        if (QTest::currentTestFailed()) {
            qInfo() << "outcome" << int(lastResult.outcome) << "exception"
                    << lastResult.exceptionMessage << "errors" << front.errors << "exceptions"
                    << front.exceptions << "gauge" << front.gauge;
        }
        QCOMPARE(LoadState, lsReady);
        QVERIFY2(!watchdogFired, "the load did not end by itself");
    }

    void dialogue_data() {
        QTest::addColumn<QStringList>("simArgs");
        QTest::addColumn<QByteArray>("firmware");
        QTest::addColumn<bool>("crStart");
        QTest::addColumn<QByteArray>("expectReceived"); // by the device, whole
        QTest::addColumn<QStringList>("expectErrors");
        QTest::addColumn<int>("expectOutcome");
        QTest::addColumn<QList<int>>("expectGauge"); // empty: not checked

        const QByteArray srec = "S00600004844521B\r\nS1070000DEADBEEF66\r\nS9030000FC\r\n";
        const QList<QByteArray> srecLines{"S00600004844521B", "S1070000DEADBEEF66", "S9030000FC"};
        const QStringList none;
        const int confirmed = int(LoadOutcome::Confirmed);

        QTest::newRow("normal") << QStringList{} << srec << false << "l\r" + wire(srecLines) + "!\r"
                                << none << confirmed << QList<int>{};
        QTest::newRow("AB/CD gauge")
            << QStringList{"--lines", "2"} << QByteArray("AB\r\nCD\r\n") << false
            << QByteArray("l\rAB\rCD\r!\r") << none << confirmed << QList<int>{50, 100};
        QTest::newRow("/S starts with CR")
            << QStringList{"--wake", "cr"} << srec << true << "\rl\r" + wire(srecLines) + "!\r"
            << none << confirmed << QList<int>{};
        QTest::newRow("reboot before go-ahead, 3 times")
            << QStringList{"--reboot-first", "3"} << srec << false
            << "l\rl\rl\rl\r" + wire(srecLines) + "!\r" << none << confirmed << QList<int>{};
        QTest::newRow("capitals, one byte at a time")
            << QStringList{"--upper", "--split-ms", "3"} << srec << false
            << "l\r" + wire(srecLines) + "!\r" << none << confirmed << QList<int>{};
        QTest::newRow("ctrl-z ends the file")
            << QStringList{"--lines", "2"} << QByteArray("L1\r\nL2\x1aL3\r\nL4\r\n") << false
            << QByteArray("l\rL1\rL2\r!\r") << none << confirmed << QList<int>{27, 53};
        QTest::newRow("cr-only lines")
            << QStringList{} << QByteArray("S00600004844521B\rS9030000FC\r") << false
            << QByteArray("l\rS00600004844521B\rS9030000FC\r!\r") << none << confirmed
            << QList<int>{64, 107};
        // Unix line ends go out as the lines they are, as their CR LF twin would.
        QTest::newRow("lf-only lines")
            << QStringList{} << QByteArray(srec).replace("\r\n", "\n") << false
            << "l\r" + wire(srecLines) + "!\r" << none << confirmed << QList<int>{38, 81, 106};
        QTest::newRow("mixed line ends")
            << QStringList{} << QByteArray("S00600004844521B\nS1070000DEADBEEF66\r\nS9030000FC\r")
            << false << "l\r" + wire(srecLines) + "!\r" << none << confirmed << QList<int>{};
        QTest::newRow("lf-only gauge")
            << QStringList{"--lines", "2"} << QByteArray("AB\nCD\n") << false
            << QByteArray("l\rAB\rCD\r!\r") << none << confirmed << QList<int>{67, 133};
        QTest::newRow("error instead of the go-ahead")
            << QStringList{"--refuse-load"} << srec << false << QByteArray("l\r")
            << QStringList{"The device refused the load command - please see Help"}
            << int(LoadOutcome::DeviceError) << QList<int>{};
        QTest::newRow("endless restarts")
            << QStringList{"--reboot-always"} << srec << false << QByteArray("l\r").repeated(11)
            << QStringList{"The device keeps restarting instead of taking the file - please see "
                           "Help"}
            << int(LoadOutcome::TimedOut) << QList<int>{};
        QTest::newRow("ten restarts are still answered")
            << QStringList{"--reboot-first", "10"} << srec << false
            << QByteArray("l\r").repeated(11) + wire(srecLines) + "!\r" << none << confirmed
            << QList<int>{};
        QTest::newRow("missing file") << QStringList{} << QByteArray() << false << QByteArray()
                                      << QStringList{"Cannot locate update file - please see Help"}
                                      << int(LoadOutcome::FileProblem) << QList<int>{};
    }

    void dialogue() {
        QFETCH(QStringList, simArgs);
        QFETCH(QByteArray, firmware);
        QFETCH(bool, crStart);
        QFETCH(QByteArray, expectReceived);
        QFETCH(QStringList, expectErrors);
        QFETCH(int, expectOutcome);
        QFETCH(QList<int>, expectGauge);

        SimProcess sim;
        const QString device = sim.start(simArgs);
        QVERIFY2(!device.isEmpty(), qPrintable(sim.readStandardError()));
        const QString path = QTest::currentDataTag() == QByteArray("missing file")
                                 ? dir.filePath("no such firmware.s19")
                                 : writeFirmware(firmware);
        QVERIFY(!path.isEmpty());
        const LoadResult result = load(device, path, crStart);
        sim.waitForFinished(10000);
        const QJsonObject report = sim.report();

        QCOMPARE(report.value("received").toString().toLatin1(), expectReceived);
        QCOMPARE(front.errors, expectErrors);
        QCOMPARE(front.exceptions, QStringList{});
        QCOMPARE(result.exceptionMessage, QString());
        QCOMPARE(int(result.outcome), expectOutcome);
        if (!expectGauge.isEmpty()) {
            QCOMPARE(front.gauge, expectGauge);
        }
        // The port was opened and closed again in every case.
        QStringList events;
        for (const QJsonValue& e : report.value("events").toArray()) {
            events << e.toObject().value("event").toString();
        }
        QVERIFY2(events.contains("opened") && events.contains("closed"),
                 qPrintable(events.join(',')));
        QVERIFY(!port.Open());
        if (expectOutcome == int(LoadOutcome::Confirmed)) {
            QVERIFY(report.value("ack_last").toBool());
        }
        if (!expectReceived.isEmpty()) {
            verifyTrace(report);
        }
        QCOMPARE(result.message, expectErrors.value(0));
    }

    // The device's error answers, played by the test: the first answer to the break, and the
    // answer given instead of the go-ahead.
    void errorAnswers_data() {
        QTest::addColumn<bool>("crStart");
        QTest::addColumn<QByteArray>("expectReceived");
        QTest::newRow("error as first answer") << false << QByteArray("l\rA1\rA2\r!\r");
        // With "/S" the carriage return is the wake-up; its answer is no go-ahead.
        QTest::newRow("error answering the CR wake-up") << true << QByteArray("\rl\rA1\rA2\r!\r");
    }
    void errorAnswers() {
        QFETCH(bool, crStart);
        QFETCH(QByteArray, expectReceived);
        ScriptedDevice device;
        QVERIFY(!device.path().isEmpty());
        device.onReceive = [](ScriptedDevice& d) {
            if (d.received == "l\r" || d.received == "\rl\r") {
                d.write("file transfer...\r\n");
            } else if (d.received == "\r") {
                d.write("error 9\r\n");
            } else if (d.received.endsWith("A2\r")) {
                d.write("reboot.\r\n");
            }
        };
        if (!crStart) {
            QTimer::singleShot(300, [&device] { device.write("boot\r\nerror 3\r\n"); });
        }
        const LoadResult result = load(device.path(), writeFirmware("A1\r\nA2\r\n"), crStart);
        QCOMPARE(device.received, expectReceived);
        QCOMPARE(front.errors, QStringList{});
        QCOMPARE(result.outcome, LoadOutcome::Confirmed);
    }

    // "error " while lines are still going out: the line read next is counted, not sent.
    void errorMidTransfer() {
        // Far more than the pseudo-terminal buffers before the device's XOFF lands, so the
        // error, not the end of the file, is what stops the transmission.
        QByteArray firmware;
        QList<QByteArray> lines;
        for (int i = 0; i < 2000; ++i) {
            lines << QByteArray("S1130000") + QByteArray::number(i).rightJustified(40, '0');
            firmware += lines.last() + "\r\n";
        }
        LoadResult result;
        const QJsonObject report =
            simLoad({"--rate", "38400", "--error-after", "20"}, firmware, false, result);
        QCOMPARE(front.errors, QStringList{"Error sending file - please see Help"});
        QCOMPARE(result.outcome, LoadOutcome::DeviceError);
        QVERIFY(!front.progress.isEmpty());
        const TransferProgress last = front.progress.last();
        QVERIFY2(last.lines < lines.size(), "the whole file went out after the error");
        // Sent lines count len+2 each, as bytes+lines does; the extra is the unsent line.
        QCOMPARE(last.counted - (last.bytes + last.lines), qint64(lines[last.lines].size() + 2));
        const QByteArray received = report.value("received").toString().toLatin1();
        QVERIFY(received.startsWith("l\r" + wire(lines.mid(0, 20))));
        QVERIFY(!received.contains(lines[last.lines] + '\r'));
        QVERIFY(!received.endsWith("!\r"));
    }

    // A device that paces the line with XOFF/XON gets the whole file, in order, while the
    // loader's throttle blocks instead of spinning, and sleeps once per batch of lines rather
    // than once per line.
    void pacedTransfer() {
        QList<QByteArray> lines;
        QByteArray firmware;
        for (int i = 0; i < 500; ++i) {
            lines << "S1130000" + QByteArray::number(i * 7919).rightJustified(32, 'F');
            firmware += lines.last() + "\r\n";
        }
        lines << "S9030000FC";
        firmware += "S9030000FC\r\n";
        const double cpuBefore = processCpuSeconds();
        const long sleepsBefore = voluntarySleeps();
        QElapsedTimer wall;
        wall.start();
        LoadResult result;
        const QJsonObject report =
            simLoad({"--rate", "115200", "--fifo", "64"}, firmware, false, result);
        const double cpu = processCpuSeconds() - cpuBefore;
        const long sleeps = voluntarySleeps() - sleepsBefore;
        QCOMPARE(result.outcome, LoadOutcome::Confirmed);
        QCOMPARE(report.value("received").toString().toLatin1(), "l\r" + wire(lines) + "!\r");
        QVERIFY2(report.value("xoff_fifo").toInt() + report.value("xoff_txq").toInt() > 0,
                 "the device never paced the line: the test shows nothing");
        QCOMPARE(front.gauge.last(), 100);
        QVERIFY2(cpu < 0.25 * double(wall.elapsed()) / 1000.0, qPrintable(QString::number(cpu)));
        QVERIFY2(
            sleeps < lines.size() / 4,
            qPrintable(QStringLiteral("%1 sleeps for %2 lines").arg(sleeps).arg(lines.size())));
    }

    // A transmission that fails ends the load after its message, instead of leaving it
    // waiting for an answer that cannot come.
    // A line that can never be queued is reported with its number as soon as 4096 bytes of
    // it are read; what went before it has gone out.
    void transmissionFails_data() {
        QTest::addColumn<QByteArray>("firmware");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QByteArray>("expectReceived");
        QTest::newRow("first line too long")
            << QByteArray(4096, 'A') + "\r\n"
            << "Line 1 of the firmware file is 4096 bytes or longer and cannot be sent - please "
               "see Help"
            << QByteArray("l\r");
        // Far longer than memory should ever hold for one line, and without a line end.
        QTest::newRow("third line endless")
            << "A1\r\nA2\n" + QByteArray(8 << 20, 'B')
            << "Line 3 of the firmware file is 4096 bytes or longer and cannot be sent - please "
               "see Help"
            << QByteArray("l\rA1\rA2\r");
    }
    void transmissionFails() {
        QFETCH(QByteArray, firmware);
        QFETCH(QString, message);
        QFETCH(QByteArray, expectReceived);
        SimProcess sim;
        const QString device = sim.start({"--lines", "100"});
        QVERIFY(!device.isEmpty());
        const LoadResult result = load(device, writeFirmware(firmware), false);
        sim.waitForFinished(10000);
        QCOMPARE(front.exceptions, QStringList{message});
        QCOMPARE(front.errors, QStringList{});
        QCOMPARE(result.outcome, LoadOutcome::FileProblem);
        QCOMPARE(result.message, message);
        QCOMPARE(sim.report().value("received").toString().toLatin1(), expectReceived);
        verifyTrace(sim.report());
    }

    // Files that cannot be streamed safely are refused before the port is opened.
    void refusedFiles_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("message"); // %1: the path
        QTest::newRow("fifo") << "fifo"
                              << "%1 is not a regular file";
        QTest::newRow("character device") << "/dev/zero"
                                          << "%1 is not a regular file";
        QTest::newRow("folder") << "folder"
                                << "%1 is not a regular file";
        QTest::newRow("empty") << "empty"
                               << "The firmware file %1 holds no lines";
        QTest::newRow("ctrl-z first") << "ctrl-z"
                                      << "The firmware file %1 holds no lines";
        // Reports no size, so nothing of it would be sent.
        QTest::newRow("size 0, content unknown") << "/proc/self/mem"
                                                 << "The firmware file %1 holds no lines";
    }
    void refusedFiles() {
        QFETCH(QString, kind);
        QFETCH(QString, message);
        QString path = kind;
        if (kind == "fifo") {
            path = dir.filePath("firmware.fifo");
            QFile::remove(path);
            QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        } else if (kind == "folder") {
            path = dir.filePath("firmware-folder");
            QVERIFY(QDir().mkpath(path));
        } else if (kind == "empty") {
            path = writeFirmware({});
        } else if (kind == "ctrl-z") {
            path = writeFirmware("\x1aS1070000DEADBEEF66\r\n");
        }
        SimProcess sim;
        const QString device = sim.start({});
        QVERIFY(!device.isEmpty());
        QElapsedTimer wall;
        wall.start();
        const LoadResult result = load(device, path, false);
        QVERIFY2(wall.elapsed() < 1000, qPrintable(QString::number(wall.elapsed())));
        QCOMPARE(front.errors, QStringList{message.arg(path)});
        QCOMPARE(result.outcome, LoadOutcome::FileProblem);
        QCOMPARE(result.message, message.arg(path));
        sim.terminate();
        QCOMPARE(sim.report().value("events").toArray(), QJsonArray{}); // never opened
        QVERIFY2(!QFile::exists(tracePath()), "a trace was written for a load that never began");
    }

    // The device restarts while lines are still to be queued: "!\r", then nothing more. Only
    // empty lines, or lines after the termination record, may be left for a confirmed load.
    void restartDuringTransmission_data() {
        QTest::addColumn<QStringList>("simArgs");
        QTest::addColumn<QList<QByteArray>>("lines");
        QTest::addColumn<bool>("confirmed");
        QList<QByteArray> data = srecordLines(2000);
        QTest::newRow("lines left") << QStringList{"--reboot-after", "5"} << data << false;
        QList<QByteArray> emptyTail = data.mid(0, 3);
        for (int i = 0; i < 20000; ++i) {
            emptyTail << QByteArray();
        }
        QTest::newRow("only empty lines left")
            << QStringList{"--reboot-after", "3"} << emptyTail << true;
        // The simulator restarts on the S9 record, as the device does.
        QList<QByteArray> afterEnd = data.mid(0, 3);
        afterEnd << "S9030000FC";
        for (int i = 0; i < 2000; ++i) {
            afterEnd << "S5030003F9";
        }
        QTest::newRow("lines after the end record") << QStringList{} << afterEnd << true;
    }
    void restartDuringTransmission() {
        QFETCH(QStringList, simArgs);
        QFETCH(QList<QByteArray>, lines);
        QFETCH(bool, confirmed);
        LoadResult result;
        const QJsonObject report =
            simLoad(QStringList{"--rate", "38400"} + simArgs, crlfFile(lines), false, result);
        QVERIFY2(result.linesSent > 0 && result.linesSent < lines.size(),
                 qPrintable(QString::number(result.linesSent)));
        // The loader queued the lines it had read, then "!\r", and nothing more; the device
        // (pacing a 38400 line) may not have taken all of it before the port closed.
        const QByteArray queued = "l\r" + wire(lines.mid(0, result.linesSent)) + "!\r";
        const QByteArray received = report.value("received").toString().toLatin1();
        QVERIFY2(queued.startsWith(received), received.right(100));
        QVERIFY(received.size() > 2 + lines[0].size());
        const TraceStreams trace = traceStreams(report);
        QCOMPARE(trace.problem, QString());
        QCOMPARE(trace.transmitted, queued);
        if (confirmed) {
            QCOMPARE(result.outcome, LoadOutcome::Confirmed);
            QCOMPARE(front.errors, QStringList{});
        } else {
            QCOMPARE(result.outcome, LoadOutcome::DeviceError);
            QCOMPARE(front.errors, QStringList{QString("The device restarted before the whole file "
                                                       "was sent (after line %1) - please see Help")
                                                   .arg(result.linesSent)});
        }
        QCOMPARE(front.exceptions, QStringList{});
    }

    // What was checked is what is sent: whatever is done to the file or its name between the
    // check and the last line, the device receives exactly the checked bytes, and the record
    // names them (and notes that the file changed).
    void swapsNeverReachTheDevice_data() {
        QTest::addColumn<QString>("swap");
        QTest::addColumn<bool>("midFile"); // else between the check and the handshake
        for (const char* swap :
             {"rename", "replace", "rewrite in place", "truncate", "grow", "delete", "symlink"}) {
            QTest::addRow("%s during the handshake", swap) << QString::fromLatin1(swap) << false;
            QTest::addRow("%s mid-file", swap) << QString::fromLatin1(swap) << true;
        }
    }
    void swapsNeverReachTheDevice() {
        QFETCH(QString, swap);
        QFETCH(bool, midFile);
        const QList<QByteArray> lines = srecordLines(300) << "S9030000FC";
        const QByteArray checked = crlfFile(lines);
        const QByteArray other = crlfFile(srecordLines(5)).replace("S1", "S2");
        const QString target = writeFirmware(checked);
        QString path = target;
        if (swap == u"symlink") {
            path = dir.filePath("firmware-link.s19");
            QFile::remove(path);
            QVERIFY(QFile::link(target, path));
        }
        const QString otherPath = dir.filePath("other.s19");
        const auto writeOther = [&](const QString& to) {
            QFile f(to);
            return f.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
                   f.write(other) == other.size();
        };
        const QByteArray name = QFile::encodeName(path);
        bool swapped = false;
        const auto doSwap = [&] {
            if (swap == u"rename") {
                swapped = writeOther(otherPath) &&
                          ::rename(QFile::encodeName(otherPath).constData(), name.constData()) == 0;
            } else if (swap == u"replace") {
                swapped = ::unlink(name.constData()) == 0 && writeOther(path);
            } else if (swap == u"rewrite in place") {
                const int fd = ::open(name.constData(), O_WRONLY);
                swapped = fd >= 0 && ::pwrite(fd, other.constData(), size_t(other.size()), 0) ==
                                         ssize_t(other.size());
                ::close(fd);
            } else if (swap == u"truncate") {
                swapped = ::truncate(name.constData(), 10) == 0;
            } else if (swap == u"grow") {
                QFile f(path);
                swapped = f.open(QIODevice::Append) && f.write(other) == other.size();
            } else if (swap == u"delete") {
                swapped = ::unlink(name.constData()) == 0;
            } else if (swap == u"symlink") {
                const QString fresh = dir.filePath("firmware-link.new");
                QFile::remove(fresh);
                swapped = writeOther(otherPath) && QFile::link(otherPath, fresh) &&
                          ::rename(QFile::encodeName(fresh).constData(), name.constData()) == 0;
            }
        };
        if (midFile) {
            afterCheck = [&] { front.onFirstProgress = doSwap; };
        } else {
            afterCheck = doSwap;
        }
        const auto reset = qScopeGuard([this] { afterCheck = nullptr; });

        SimProcess sim;
        const QString device = sim.start({"--rate", "115200"});
        QVERIFY(!device.isEmpty());
        const LoadResult result = load(device, path, false);
        sim.waitForFinished(10000);
        QVERIFY(swapped);
        QCOMPARE(result.outcome, LoadOutcome::Confirmed);
        QCOMPARE(result.linesSent, lines.size());
        const QByteArray received = sim.report().value("received").toString().toLatin1();
        QCOMPARE(received, "l\r" + wire(lines) + "!\r");
        const QByteArray sha =
            QCryptographicHash::hash(checked, QCryptographicHash::Sha256).toHex();
        QCOMPARE(result.firmwareSha256, sha);
        QCOMPARE(lastRecord.firmwareSha256, sha);
        QCOMPARE(lastRecord.firmwareSize, std::optional<qint64>(checked.size()));
        QVERIFY(lastRecord.firmwareChanged);
    }

    // A device that holds XOFF for ever: with a wait limit the load ends as timed out.
    void stuckTransmissionTimesOut() {
        waitLimitMs = 1500;
        QElapsedTimer wall;
        wall.start();
        LoadResult result;
        const QList<QByteArray> lines = srecordLines(2000);
        const QJsonObject report = simLoad({"--rate", "38400", "--fifo", "64", "--no-xon"},
                                           crlfFile(lines), false, result);
        QCOMPARE(result.outcome, LoadOutcome::TimedOut);
        QCOMPARE(
            front.errors,
            QStringList{"Timed out: no byte left and none arrived for 1.5 s - please see Help"});
        QVERIFY2(wall.elapsed() < 8000, qPrintable(QString::number(wall.elapsed())));
        const QByteArray received = report.value("received").toString().toLatin1();
        // Held from the go-ahead on: whatever got through, no "!\r" followed.
        QVERIFY2(received.startsWith("l\r"), received.left(200));
        QVERIFY(!received.contains("!\r"));
        QVERIFY(result.linesSent > 0);
        const TraceStreams trace = traceStreams(report);
        QCOMPARE(trace.problem, QString());
        QCOMPARE(trace.transmitted, "l\r" + wire(lines.mid(0, result.linesSent)));
    }

    // What the load log records: the file's SHA-256 and what went out.
    void resultDescribesTheFile() {
        const QByteArray firmware = "S00600004844521B\r\nS9030000FC\r\n\x1atrailer";
        LoadResult result;
        simLoad({}, firmware, false, result);
        QCOMPARE(result.outcome, LoadOutcome::Confirmed);
        QCOMPARE(result.firmwareSha256,
                 QCryptographicHash::hash(firmware, QCryptographicHash::Sha256).toHex());
        QCOMPARE(result.linesSent, 2);
        QCOMPARE(result.bytesSent, 28);
        QCOMPARE(result.message, QString());
    }

    void deviceUnplugged() {
        QByteArray firmware;
        for (int i = 0; i < 300; ++i) {
            firmware += "S1130000" + QByteArray(40, char('A' + i % 26)) + "\r\n";
        }
        LoadResult result;
        const QJsonObject report =
            simLoad({"--rate", "38400", "--hangup-after", "10"}, firmware, false, result);
        QCOMPARE(result.outcome, LoadOutcome::PortError);
        QCOMPARE(front.errors.size(), 1);
        QVERIFY(front.errors[0].contains("stopped"));
        QCOMPARE(front.exceptions, QStringList{});
        // The counts end at the loss: at least what the device took, at most one port buffer
        // beyond it, never the rest of the file.
        const qint64 taken = report.value("firmware_lines").toInteger();
        QVERIFY2(
            result.linesSent >= taken && result.linesSent < 300,
            qPrintable(QStringLiteral("%1 counted, %2 taken").arg(result.linesSent).arg(taken)));
        QVERIFY2(result.bytesSent <= (taken + 1) * 51 + TSerialPort::kOutSize,
                 qPrintable(QString::number(result.bytesSent)));
    }

    void ignoredLoadCommandTimesOut() {
        const double cpuBefore = processCpuSeconds();
        QElapsedTimer wall;
        wall.start();
        LoadResult result;
        const QJsonObject report = simLoad({"--ignore-load"}, "A\r\n", false, result);
        const double cpu = processCpuSeconds() - cpuBefore;
        QCOMPARE(front.errors, QStringList{"Timed out - please see Help"});
        QCOMPARE(result.outcome, LoadOutcome::TimedOut);
        QCOMPARE(report.value("received").toString().toLatin1(), QByteArray("l\r"));
        // 72 ticks after "l\r": more than 3.96 s, at most 4.015 s plus checking slack.
        QVERIFY2(front.errorTimesMs[0] >= 3960 && front.errorTimesMs[0] < 5500,
                 qPrintable(QString::number(front.errorTimesMs[0])));
        // The waits block: a few seconds of waiting cost next to no CPU.
        QVERIFY2(cpu < 0.25 * double(wall.elapsed()) / 1000.0, qPrintable(QString::number(cpu)));
    }

    // The first answer's 22 s, on a clock moved ahead once the wait has begun.
    void silentDeviceTimesOut() {
        front.onState = [](TLoadState state) {
            if (state == lsWaitForPrompt) {
                QTimer::singleShot(0, [] { advanceMillisecondClock(22055); });
            }
        };
        const auto noHook = qScopeGuard([this] { front.onState = {}; });
        QElapsedTimer real;
        real.start();
        LoadResult result;
        const QJsonObject report = simLoad({"--silent"}, "A\r\n", false, result);
        QVERIFY2(real.elapsed() < 10000, qPrintable(QString::number(real.elapsed())));
        QCOMPARE(front.errors, QStringList{"Timed out - please see Help"});
        QCOMPARE(result.outcome, LoadOutcome::TimedOut);
        QVERIFY2(front.errorTimesMs[0] > 22000 && front.errorTimesMs[0] < 23500,
                 qPrintable(QString::number(front.errorTimesMs[0])));
        QCOMPARE(report.value("received").toString().toLatin1(), QByteArray());
    }

    // The unit's own words before the go-ahead are the load's identity of it; with no
    // go-ahead, everything it said.
    void deviceTextBeforeTheGoAhead_data() {
        QTest::addColumn<QStringList>("simArgs");
        QTest::addColumn<QString>("text");
        QTest::newRow("banner and restart")
            << QStringList{} << "TQX520 boot monitor 3.2\\x0d\\x0areboot.";
        QTest::newRow("capitals, one byte at a time") << QStringList{"--upper", "--split-ms", "2"}
                                                      << "TQX520 BOOT MONITOR 3.2\\x0d\\x0aREBOOT.";
        QTest::newRow("restarted twice first")
            << QStringList{"--reboot-first", "2"}
            << "TQX520 boot monitor 3.2\\x0d\\x0areboot.\\x0d\\x0areboot.\\x0d\\x0areboot.";
        QTest::newRow("refused: no go-ahead")
            << QStringList{"--refuse-load"}
            << "TQX520 boot monitor 3.2\\x0d\\x0areboot.\\x0d\\x0aerror 7";
        QTest::newRow("silent") << QStringList{"--silent", "--timeout", "5"} << QString();
    }
    void deviceTextBeforeTheGoAhead() {
        QFETCH(QStringList, simArgs);
        QFETCH(QString, text);
        if (simArgs.contains("--silent")) {
            // Nothing to wait the first answer's 22 s for.
            QTimer::singleShot(1500, [] { InterruptLoad(); });
        }
        LoadResult result;
        simLoad(simArgs, "S1130000" + QByteArray(40, '0') + "\r\nS9030000FC\r\n", false, result);
        QCOMPARE(result.deviceText, text);
    }

    // The final answer has no time limit; the person may end that wait, and only that one.
    void endWaitForFinalAnswer() {
        bool awaited = false;
        QTimer poll;
        poll.setInterval(50);
        connect(&poll, &QTimer::timeout, [&] {
            if (AwaitingFinalAnswer()) {
                awaited = true;
                EndLoadWait();
            }
        });
        poll.start();
        LoadResult result;
        const QJsonObject report = simLoad({"--lines", "100"}, "A1\r\nA2\r\n", false, result);
        QVERIFY(awaited);
        QVERIFY(!AwaitingFinalAnswer());
        QCOMPARE(result.outcome, LoadOutcome::Interrupted);
        QCOMPARE(front.errors, QStringList{});
        QCOMPARE(report.value("received").toString().toLatin1(), QByteArray("l\rA1\rA2\r"));
    }

    // Interrupting while the first answer is awaited ends the load at once, with no late
    // time-out box.
    void interruptWhileWaiting() {
        QTimer::singleShot(300, [] { InterruptLoad(); });
        QElapsedTimer wall;
        wall.start();
        LoadResult result;
        simLoad({"--silent"}, "A\r\n", false, result);
        QCOMPARE(result.outcome, LoadOutcome::Interrupted);
        QVERIFY2(wall.elapsed() < 5000, qPrintable(QString::number(wall.elapsed())));
        QTest::qWait(200);
        QCOMPARE(front.errors, QStringList{});
    }

    void portCannotOpen() {
        const LoadResult result =
            load(dir.filePath("no-such-device"), writeFirmware("A\r\n"), false);
        QCOMPARE(result.outcome, LoadOutcome::PortError);
        QVERIFY(!result.exceptionMessage.isEmpty());
        QCOMPARE(front.errors, QStringList{});
    }

    // The trace beside the program holds exactly the traffic the device saw, both ways.
    void traceMatchesTraffic() {
        const QString tracePath = executableFilePath() + ".trc";
        QFile::remove(tracePath);
        LoadResult result;
        const QJsonObject report = simLoad({}, "S00600004844521B\r\nS9030000FC\r\n", false, result);
        QCOMPARE(result.outcome, LoadOutcome::Confirmed);
        QFile trace(tracePath);
        QVERIFY2(trace.open(QIODevice::ReadOnly), qPrintable(tracePath));
        const TraceStreams streams = parseTrace(trace.readAll());
        QCOMPARE(streams.problem, QString());
        QCOMPARE(streams.transmitted, report.value("received").toString().toLatin1());
        QCOMPARE(streams.received, report.value("sent").toString().toLatin1());
    }
};

QTEST_GUILESS_MAIN(LoadRunTest)
#include "tst_load_run.moc"
