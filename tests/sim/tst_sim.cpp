// The device simulator seen from the loader's side of the pseudo-terminal: a plain raw
// client with XON/XOFF (IXON|IXOFF, no IXANY) like the loader's port.
#include "sim_process.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QProcess>
#include <QtTest>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

// The loader's end of the simulated line, driven turn by turn by the tests. A test starts a
// SimProcess, opens the device it names, waits for the reboot text, sends the load command, waits
// for the go-ahead, sends firmware lines, waits for the reboot text again and acknowledges with
// "!". Once the client has closed, the simulator ends and its JSON report is compared with what
// the client sent and saw. dialogues() plays such talks from lists of Step; the other tests write
// them out.
class PtyClient {
public:
    ~PtyClient() { close(); }

    bool open(const QString& path) {
        // O_NOCTTY keeps the device from becoming the controlling terminal of the test. O_NONBLOCK
        // makes read and write return EAGAIN instead of waiting, so that poll and the deadlines
        // decide how long a call lasts.
        fd_ = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd_ < 0) {
            return false;
        }
        termios tio{};
        if (tcgetattr(fd_, &tio) != 0) {
            return false;
        }
        // cfmakeraw clears IXON, so the flow control flags have to be set after it. With IXON the
        // terminal driver itself stops output at 0x13 and resumes it at 0x11, and neither byte
        // shows up in buffer. Without IXANY no other byte resumes it.
        cfmakeraw(&tio);
        tio.c_iflag |= IXON | IXOFF;
        tio.c_iflag &= ~IXANY;
        tio.c_cc[VSTART] = 0x11;
        tio.c_cc[VSTOP] = 0x13;
        return tcsetattr(fd_, TCSANOW, &tio) == 0;
    }

    // Drops what has arrived but has not been read; bytes that read() already took stay in buffer.
    void flushInput() { tcflush(fd_, TCIFLUSH); }

    // Most tests close by hand and the destructor closes once more; fd_ at -1 makes the second
    // call do nothing.
    void close() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

    // Writes as much of data as flow control lets through before the deadline.
    qsizetype send(const QByteArray& data, int ms = 3000) {
        // The count returned is what the terminal accepted, not what the simulator has read. While
        // the output is held, write gives EAGAIN and poll waits for room, so a count below
        // data.size() after the deadline is how pacing() learns that the writer was stopped.
        QDeadlineTimer deadline(ms);
        qsizetype done = 0;
        while (done < data.size()) {
            const ssize_t n = ::write(fd_, data.constData() + done, size_t(data.size() - done));
            if (n > 0) {
                done += n;
                continue;
            }
            if (n < 0 && errno != EAGAIN) {
                break;
            }
            pollfd p{fd_, POLLOUT, 0};
            if (deadline.hasExpired() || ::poll(&p, 1, int(deadline.remainingTime())) <= 0) {
                break;
            }
        }
        return done;
    }

    // Reads for up to ms; stops early once `until` has arrived. Returns false on hang-up.
    bool read(int ms, const QByteArray& until = {}) {
        // buffer is not cleared here, and `until` is looked for in all of it, bytes of earlier
        // calls included. Running out of time also returns true, so true alone does not mean that
        // `until` has come: the caller has to look at buffer.
        QDeadlineTimer deadline(ms);
        while (until.isEmpty() || !buffer.contains(until)) {
            pollfd p{fd_, POLLIN, 0};
            const int r = ::poll(&p, 1, int(deadline.remainingTime()));
            if (r <= 0) {
                return true;
            }
            char chunk[4096];
            const ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n > 0) {
                buffer.append(chunk, n);
                // One entry for each read, not for each byte: bytes that arrive close together
                // share an entry.
                arrivals << clock.elapsed();
            } else if (n == 0 || errno != EAGAIN) {
                return false;
            }
        }
        return true;
    }

    QByteArray buffer;
    QList<qint64> arrivals; // ms of each read that returned bytes
    // dialogues() starts it before the first step; the times in arrivals count from there.
    QElapsedTimer clock;

private:
    int fd_ = -1;
};

// One step of a scripted dialogue.
struct Step {
    // Flush uses ms as well, as the wait before the input is dropped. HungUp uses none of the
    // other fields.
    enum Kind { Send, Expect, Quiet, HungUp, Flush } kind;
    QByteArray bytes;
    int ms = 0;          // Quiet: how long; Expect: at least this long from first byte to last
    int noiseBefore = 0; // Expect: the answer starts with this many noise bytes
};
using Script = QList<Step>;

// Only builds a step. The writing is done by PtyClient::send when dialogues() comes to that step.
Step send(const QByteArray& b) {
    return {Step::Send, b};
}
// With slowMs or noise at 0 the matching check is skipped, so a plain expect only asks that the
// text arrives and that nothing follows it in what was read.
Step expect(const QByteArray& b, int slowMs = 0, int noise = 0) {
    return {Step::Expect, b, slowMs, noise};
}
Step quiet(int ms) {
    return {Step::Quiet, {}, ms};
}
Step hungUp() {
    return {Step::HungUp, {}};
}
Step flushAfter(int ms) {
    return {Step::Flush, {}, ms};
}

const QByteArray kWake = "reboot.\r\n";
const QByteArray kGoAhead = "file transfer...\r\n";
// Three records of 18, 20 and 12 bytes with their line ends, 50 bytes in all. S9 is the closing
// record of an S-record file, and it ends the transfer in the rows that give no --lines.
const QByteArray kSrec = "S00600004844521B\r\nS1070000DEADBEEF66\r\nS9030000FC\r\n";

// Keeps the order of the report, so that the whole course of a session can be compared with one
// list. A report without events gives an empty list.
QStringList eventNames(const QJsonObject& report) {
    QStringList names;
    for (const QJsonValue& e : report.value("events").toArray()) {
        names << e.toObject().value("event").toString();
    }
    return names;
}

} // namespace

// Lets a Script be a column of test data, which travels as a QVariant. The macro specialises a Qt
// template and so must stand outside the unnamed namespace.
Q_DECLARE_METATYPE(Script)

class TestSim : public QObject {
    Q_OBJECT

private slots:
    void happyDialogue() {
        SimProcess sim;
        const QString device = sim.start({});
        QVERIFY2(!device.isEmpty(), qPrintable(sim.readStandardError()));
        PtyClient c;
        QVERIFY(c.open(device));
        QVERIFY(c.read(3000, kWake));
        // The first reboot text does not come alone: some bytes must stand before it, and none
        // after it.
        QVERIFY2(c.buffer.endsWith(kWake) && c.buffer.size() > kWake.size(), c.buffer);
        QCOMPARE(c.send("l\r"), 2);
        QVERIFY(c.read(3000, kGoAhead));
        QCOMPARE(c.send(kSrec), kSrec.size());
        // buffer still holds the go-ahead from the read above, so this also checks that the reboot
        // text follows it directly, with nothing sent while the file was coming in.
        QVERIFY(c.read(3000, kGoAhead + kWake));
        QCOMPARE(c.send("!\r"), 2);
        // Leaves the simulator time to read the acknowledgement before the line closes.
        QTest::qWait(50);
        c.close();
        QCOMPARE(sim.waitForFinished(5000), 0);

        const QJsonObject r = sim.report();
        QCOMPARE(r.value("device").toString(), device);
        QCOMPARE(r.value("outcome").toString(), "acknowledged");
        QCOMPARE(r.value("received").toString().toLatin1(), "l\r" + kSrec + "!\r");
        // 2 bytes of load command, 50 of firmware and 2 of acknowledgement make 54. Only the 50 in
        // the middle count as firmware, as the two checks on firmware_lines and firmware_bytes
        // show.
        QCOMPARE(r.value("received_count").toInt(), 2 + kSrec.size() + 2);
        // Holds only because this test never clears buffer: it has every byte received since the
        // device was opened.
        QCOMPARE(r.value("sent").toString().toLatin1(), c.buffer);
        QCOMPARE(r.value("firmware_lines").toInt(), 3);
        QCOMPARE(r.value("firmware_bytes").toInt(), kSrec.size());
        QCOMPARE(r.value("ack_last").toBool(), true);
        QCOMPARE(eventNames(r),
                 (QStringList{"opened", "wake", "reboot_sent", "load_command", "transfer_start",
                              "transfer_end", "reboot_sent", "ack", "closed"}));
        // Starts below zero so that a first event at 0 ms passes; two events may share a time.
        double last = -1;
        for (const QJsonValue& e : r.value("events").toArray()) {
            const double t = e.toObject().value("t_ms").toDouble();
            QVERIFY(t >= last);
            last = t;
        }
    }

    // Each row: options, the dialogue the client sees, and how the simulator judges it.
    void dialogues_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<Script>("script");
        QTest::addColumn<QString>("outcome");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QVariantMap>("reportHas");

        // The opening that many rows share. They write Script(load) to get a copy, since <<
        // appends in place and load is const.
        const Script load{expect(kWake), send("l\r"), expect(kGoAhead)};
        QTest::newRow("wake on carriage return")
            << QStringList{"--wake", "cr", "--lines", "1"}
            << Script{quiet(300),       send("\r"),  expect(kWake), send("l\r"),
                      expect(kGoAhead), send("X\r"), expect(kWake), send("!\r")}
            << "acknowledged" << 0 << QVariantMap{};
        // The first reboot text arrives during the 300 ms and is thrown away unread, so the expect
        // that follows can only be met by a second one.
        QTest::newRow("wakes again after the loader's flush")
            << QStringList{"--lines", "1"}
            << Script{flushAfter(300), expect(kWake), send("l\r"), expect(kGoAhead),
                      send("X\r"),     expect(kWake), send("!\r")}
            << "acknowledged" << 0 << QVariantMap{};
        QTest::newRow("silent") << QStringList{"--silent"}
                                << Script{quiet(300), send("l\r"), quiet(300)}
                                << "closed_before_transfer" << 0 << QVariantMap{{"sent", ""}};
        QTest::newRow("ignores the load command")
            << QStringList{"--ignore-load"}
            << Script{expect(kWake), send("l\r"), quiet(400), send("l\r"), quiet(200)}
            << "closed_before_transfer" << 0 << QVariantMap{};
        // The first two load commands are answered by a reboot and the third by the go-ahead, so
        // three of them stand in the received bytes.
        QTest::newRow("reboot twice before the go-ahead")
            << QStringList{"--reboot-first", "2", "--lines", "1"}
            << Script{expect(kWake), send("l\r"),      expect(kWake), send("l\r"),   expect(kWake),
                      send("l\r"),   expect(kGoAhead), send("X\r"),   expect(kWake), send("!\r")}
            << "acknowledged" << 0 << QVariantMap{{"received", "l\rl\rl\rX\r!\r"}};
        // A and B are the two lines before the error. After it come "C\r" and "D": three bytes but
        // one line, as D has no carriage return to end it.
        QTest::newRow("error after 2 lines")
            << QStringList{"--error-after", "2"}
            << (Script(load) << send("A\rB\r") << expect("error 42\r\n") << send("C\rD")) << "error"
            << 0
            << QVariantMap{
                   {"firmware_lines", 2}, {"lines_after_error", 1}, {"bytes_after_error", 3}};
        QTest::newRow("refuses the load command")
            << QStringList{"--refuse-load"}
            << Script{expect(kWake), send("l\r"), expect("error 7\r\n"), send("A\r")} << "error"
            << 0 << QVariantMap{{"firmware_lines", 0}, {"bytes_after_error", 2}};
        // Three load commands bring three more reboots after the first. The last one is left
        // unanswered, and the silence after it shows that the simulator does not go on by itself.
        QTest::newRow("reboots at every load command")
            << QStringList{"--reboot-always"}
            << Script{expect(kWake), send("l\r"), expect(kWake), send("l\r"),
                      expect(kWake), send("l\r"), expect(kWake), quiet(200)}
            << "closed_before_transfer" << 0 << QVariantMap{{"received", "l\rl\rl\r"}};
        // The acknowledgement and a further line go out in one write. Both are in the received
        // bytes, line feeds of the earlier lines included, but C no longer counts as firmware.
        QTest::newRow("restarts after 2 lines")
            << QStringList{"--reboot-after", "2"}
            << (Script(load) << send("A\r\nB\r\n") << expect(kWake) << send("!\rC\r"))
            << "acknowledged" << 0
            << QVariantMap{{"firmware_lines", 2}, {"received", "l\rA\r\nB\r\n!\rC\r"}};
        QTest::newRow("capitals") << QStringList{"--upper", "--lines", "1"}
                                  << Script{expect("REBOOT.\r\n"),          send("l\r"),
                                            expect("FILE TRANSFER...\r\n"), send("x\r"),
                                            expect("REBOOT.\r\n"),          send("!\r")}
                                  << "acknowledged" << 0 << QVariantMap{};
        // The go-ahead has 18 bytes, so 17 gaps of 15 ms give 255 ms, above the 200 asked for; the
        // 9 bytes of the reboot text give 120 ms, above 100. The first reboot text may be held to
        // 300 ms because other bytes come before it.
        QTest::newRow("one byte at a time")
            << QStringList{"--split-ms", "15", "--lines", "1"}
            << Script{expect(kWake, 300), send("l\r"),        expect(kGoAhead, 200),
                      send("X\r"),        expect(kWake, 100), send("!\r")}
            << "acknowledged" << 0 << QVariantMap{};
        QTest::newRow("noise before answers")
            << QStringList{"--noise", "40", "--seed", "7", "--lines", "1"}
            << Script{expect(kWake, 0, 40), send("l\r"),          expect(kGoAhead, 0, 40),
                      send("X\r"),          expect(kWake, 0, 40), send("!\r")}
            << "acknowledged" << 0 << QVariantMap{};
        QTest::newRow("hang-up after a line")
            << QStringList{"--hangup-after", "1"} << (Script(load) << send("A\r") << hungUp())
            << "hangup" << 0 << QVariantMap{{"firmware_lines", 1}};
        // The quiet 100 ms lie within the 200 ms of --idle-ms; the reboot text must come after
        // that, though no closing record was sent.
        QTest::newRow("end after silence")
            << QStringList{"--idle-ms", "200"}
            << (Script(load) << send("A\r\nB\r\n") << quiet(100) << expect(kWake) << send("!\r"))
            << "acknowledged" << 0 << QVariantMap{{"firmware_lines", 2}};
        QTest::newRow("Intel HEX end record")
            << QStringList{}
            << (Script(load) << send(":0400000001020304F2\r\n:00000001FF\r\n") << expect(kWake)
                             << send("!\r"))
            << "acknowledged" << 0 << QVariantMap{{"firmware_lines", 2}, {"ack_last", true}};
        // The S5 line arrives behind the acknowledgement in the same write. The session still
        // counts as acknowledged, but the acknowledgement is no longer the last thing received.
        QTest::newRow("line after the acknowledgement")
            << QStringList{}
            << (Script(load) << send(kSrec) << expect(kWake) << send("!\rS5030003F9\r"))
            << "acknowledged" << 0 << QVariantMap{{"ack_last", false}};
        // Without a closing record the transfer is still open when the client leaves. This row and
        // the next are the ones that end with exit code 1.
        QTest::newRow("closed before the end")
            << QStringList{} << (Script(load) << send("S1070000DEADBEEF66\r\n"))
            << "closed_during_transfer" << 1 << QVariantMap{};
        QTest::newRow("closed without acknowledging")
            << QStringList{} << (Script(load) << send(kSrec) << expect(kWake)) << "no_ack" << 1
            << QVariantMap{};
    }

    void dialogues() {
        QFETCH(QStringList, args);
        QFETCH(Script, script);
        QFETCH(QString, outcome);
        QFETCH(int, exitCode);
        QFETCH(QVariantMap, reportHas);

        SimProcess sim;
        const QString device = sim.start(args);
        QVERIFY2(!device.isEmpty(), qPrintable(sim.readStandardError()));
        PtyClient c;
        QVERIFY(c.open(device));
        c.clock.start();
        for (const Step& s : script) {
            switch (s.kind) {
            case Step::Send:
                QCOMPARE(c.send(s.bytes), s.bytes.size());
                break;
            case Step::Quiet: {
                // Empties only what was already read. Bytes still waiting in the terminal belong
                // to this step and would break the silence.
                c.buffer.clear();
                QVERIFY(c.read(s.ms));
                QCOMPARE(c.buffer, QByteArray());
                break;
            }
            case Step::Expect: {
                c.buffer.clear();
                c.arrivals.clear();
                QVERIFY(c.read(3000, s.bytes));
                // Reading stops once the text is in buffer, so anything behind it in the same read
                // fails here. Percent encoding keeps control characters visible in the message.
                QVERIFY2(c.buffer.endsWith(s.bytes), c.buffer.toPercentEncoding());
                const QByteArray before = c.buffer.left(c.buffer.size() - s.bytes.size());
                if (s.ms > 0) { // one byte per read, spread out over time
                    // Half as many reads as bytes is enough, since a slow test may find two bytes
                    // waiting at once. The check also makes sure that arrivals is not empty before
                    // first() and last() are used.
                    QVERIFY2(c.arrivals.size() >= s.bytes.size() / 2, c.buffer);
                    QVERIFY(c.arrivals.last() - c.arrivals.first() >= s.ms);
                }
                if (s.noiseBefore > 0) {
                    QVERIFY2(before.size() >= s.noiseBefore, before);
                    // Only the first noiseBefore bytes must be printable, since other bytes may
                    // stand between the noise and the text. Where char is signed, a byte above
                    // 0x7f is negative and fails the first comparison.
                    for (const char ch : before.left(s.noiseBefore)) {
                        QVERIFY2(ch > ' ' && ch < 0x7f, before);
                    }
                }
                break;
            }
            case Step::HungUp:
                // Only a hang-up makes read return false; if the 3000 ms just run out it returns
                // true and the step fails.
                QVERIFY(!c.read(3000, "never"));
                break;
            case Step::Flush:
                QTest::qWait(s.ms);
                c.flushInput();
                break;
            }
        }
        QTest::qWait(50);
        c.close();
        QCOMPARE(sim.waitForFinished(5000), exitCode);
        const QJsonObject r = sim.report();
        QCOMPARE(r.value("outcome").toString(), outcome);
        for (auto it = reportHas.cbegin(); it != reportHas.cend(); ++it) {
            const QJsonValue v = r.value(it.key());
            // The type given in the row picks the comparison. A missing key would read as false or
            // 0, so for flags and numbers the type in the report is checked before the value.
            if (it.value().typeId() == QMetaType::QString) {
                QCOMPARE(v.toString().toLatin1(), it.value().toString().toLatin1());
            } else if (it.value().typeId() == QMetaType::Bool) {
                QVERIFY2(v.isBool() && v.toBool() == it.value().toBool(), qPrintable(it.key()));
            } else {
                QVERIFY2(v.isDouble(), qPrintable(it.key()));
                QCOMPARE(v.toDouble(), it.value().toDouble());
            }
        }
    }

    // The emulated line holds a fast writer back with XOFF and lets it go with XON.
    void pacing_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<bool>("completes");
        QTest::addColumn<int>("minTransferMs");

        // 12000 bytes at 115200 baud (11520 bytes/s) take at least 1041 ms on the line.
        QTest::newRow("short transmit queue")
            << QStringList{"--rate", "115200", "--txq", "512"} << true << 1000;
        // The bound is the 1000 ms of the row above plus three pauses of 60 ms, 1180 ms in all.
        QTest::newRow("flash pauses fill the fifo")
            << QStringList{"--rate",           "115200", "--fifo",  "128",
                           "--flash-pause-ms", "60",     "--every", "3000"}
            << true << 1000 + 3 * 60;
        QTest::newRow("no XON") << QStringList{"--rate", "115200", "--txq", "512", "--no-xon"}
                                << false << 0;
    }

    void pacing() {
        QFETCH(QStringList, args);
        QFETCH(bool, completes);
        QFETCH(int, minTransferMs);

        QByteArray file;
        // Each line has 2 + 56 + 1 = 59 bytes; 210 of them and the 11 bytes of the closing record
        // make 12401, which take about 1076 ms at 11520 bytes/s. The minimum of 1000 ms leaves
        // some room below that.
        for (int i = 0; i < 210; ++i) {
            file += "S1" + QByteArray::number(i).rightJustified(56, '0') + "\r";
        }
        file += "S9030000FC\r";
        QCOMPARE(file.size() > 12000, true);

        SimProcess sim;
        const QString device = sim.start(args);
        QVERIFY2(!device.isEmpty(), qPrintable(sim.readStandardError()));
        PtyClient c;
        QVERIFY(c.open(device));
        QVERIFY(c.read(3000, kWake));
        c.send("l\r");
        QVERIFY(c.read(3000, kGoAhead));

        // A line per millisecond: five times what the line carries, yet slow enough for the
        // simulator to see its queue grow (a burst would sit in the kernel's buffer at once).
        qsizetype sent = 0;
        // The file is cut every 61 bytes without regard to its line ends: 203 full pieces and one
        // of 18 bytes. The receiver gets one stream of bytes, so only the pace matters.
        for (qsizetype at = 0; at < file.size(); at += 61) {
            const QByteArray line = file.mid(at, 61);
            const qsizetype n = c.send(line, 2000);
            sent += n;
            // A short count means that the output stayed blocked for the full 2000 ms. With
            // --no-xon this is the expected way out of the loop; in the other rows the size check
            // below then fails.
            if (n < line.size()) {
                break;
            }
            ::usleep(1000);
        }
        if (completes) {
            QCOMPARE(sent, file.size());
            // Waits longer than elsewhere, because bytes already accepted may still have to cross
            // the slow line before the closing record is seen.
            QVERIFY(c.read(5000, kGoAhead + kWake));
            c.send("!\r");
        } else {
            QVERIFY2(sent < file.size(), "the writer was never held");
        }
        QTest::qWait(50);
        c.close();
        sim.waitForFinished(5000);

        const QJsonObject r = sim.report();
        QVERIFY(r.value("xoff_sent").toInt() >= 1);
        // A writer is not stopped the instant XOFF is sent, so the queue may pass the 512 of
        // --txq, but it must stay below four times that. The row with --fifo 128 is held to the
        // tighter fifo bound further down.
        QVERIFY2(r.value("max_line_queue").toInt() < 2048,
                 qPrintable(QString::number(r.value("max_line_queue").toInt())));
        QVERIFY(r.value("max_fifo").toInt() <= 256);
        if (completes) {
            QCOMPARE(r.value("outcome").toString(), "acknowledged");
            QCOMPARE(r.value("received").toString().toLatin1(), "l\r" + file + "!\r");
            QVERIFY(r.value("xon_sent").toInt() >= 1);
            QVERIFY2(r.value("transfer_ms").toDouble() >= minTransferMs,
                     qPrintable(QString::number(r.value("transfer_ms").toDouble())));
        } else {
            QCOMPARE(r.value("xon_sent").toInt(), 0);
            QCOMPARE(r.value("outcome").toString(), "closed_during_transfer");
        }
        // Tells apart why the writer was held: the flash row must have sent XOFF for its fifo, the
        // others for the transmit queue.
        if (args.contains("--flash-pause-ms")) {
            QVERIFY(r.value("xoff_fifo").toInt() >= 1);
            QVERIFY(r.value("max_fifo").toInt() <= 128);
        } else {
            QVERIFY(r.value("xoff_txq").toInt() >= 1);
        }
    }

    // A run that never gets its session still leaves a report and says why it ended.
    void stops_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<bool>("signal");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("outcome");

        // Neither row opens the device. The first ends by itself after 0.3 s with code 2; the
        // second has to be stopped and reports 128 plus the signal number, 143 where SIGTERM is
        // 15.
        QTest::newRow("timeout") << QStringList{"--timeout", "0.3"} << false << 2 << "no_open";
        QTest::newRow("SIGTERM") << QStringList{"--sessions", "0"} << true << 128 + SIGTERM
                                 << "interrupted";
    }

    void stops() {
        QFETCH(QStringList, args);
        QFETCH(bool, signal);
        QFETCH(int, exitCode);
        QFETCH(QString, outcome);

        SimProcess sim;
        QVERIFY(!sim.start(args).isEmpty());
        if (signal) {
            // Lets the simulator settle into waiting before the signal is sent.
            QTest::qWait(200);
            QCOMPARE(sim.terminate(5000), exitCode);
        } else {
            QCOMPARE(sim.waitForFinished(5000), exitCode);
        }
        QCOMPARE(sim.report().value("outcome").toString(), outcome);
    }

    void severalSessions() {
        SimProcess sim;
        const QString device = sim.start({"--sessions", "2", "--lines", "1"});
        QVERIFY(!device.isEmpty());
        for (int i = 0; i < 2; ++i) {
            // A new client for each round: its destructor closes the device at the end of the loop
            // body, which ends the session, and its empty buffer makes sure that the texts matched
            // belong to this session.
            PtyClient c;
            QVERIFY(c.open(device));
            QVERIFY(c.read(3000, kWake));
            c.send("l\r");
            QVERIFY(c.read(3000, kGoAhead));
            c.send("X\r");
            QVERIFY(c.read(3000, kGoAhead + kWake));
            c.send("!\r");
            QTest::qWait(50);
        }
        QCOMPARE(sim.waitForFinished(5000), 0);
        const QJsonArray sessions = sim.report().value("sessions").toArray();
        QCOMPARE(sessions.size(), 2);
        for (const QJsonValue& s : sessions) {
            QCOMPARE(s.toObject().value("outcome").toString(), "acknowledged");
        }
    }

    void help() {
        QProcess p;
        p.start(SimProcess::program(), {"--help"});
        QVERIFY(p.waitForFinished(5000));
        QCOMPARE(p.exitCode(), 0);
        const QString text = QString::fromUtf8(p.readAllStandardOutput());
        // Each option must be named in the help text; the option itself is the failure message, so
        // a missing one is seen at once.
        for (const char* option :
             {"--link",           "--report",       "--sessions",     "--timeout",
              "--wake",           "--lines",        "--idle-ms",      "--rate",
              "--fifo",           "--xoff-at",      "--xon-at",       "--txq",
              "--flash-pause-ms", "--every",        "--silent",       "--ignore-load",
              "--reboot-first",   "--error-after",  "--upper",        "--reboot-always",
              "--refuse-load",    "--reboot-after", "--split-ms",     "--noise",
              "--hangup-after",   "--no-xon",       "--record-limit", "--seed"}) {
            QVERIFY2(text.contains(QLatin1String(option)), option);
        }

        // A value that is not a number must end the run with code 64 and a message naming the
        // option. The same QProcess can be started again because the first run has finished.
        p.start(SimProcess::program(), {"--rate", "fast"});
        QVERIFY(p.waitForFinished(5000));
        QCOMPARE(p.exitCode(), 64);
        QVERIFY(p.readAllStandardError().contains("--rate"));
    }
};

QTEST_GUILESS_MAIN(TestSim)
#include "tst_sim.moc"
