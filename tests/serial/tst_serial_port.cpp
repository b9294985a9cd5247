// TSerialPort against real pseudo-terminals: line settings, opening errors, flow control, the
// output ring, trigger matching and handles, timers and waits, event order, the trace file and
// a device that goes away.
#include "data_trigger.h"
#include "pty_peer.h"
#include "serial_port.h"
#include "serial_trace.h"
#include "tick_clock.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <grp.h>
#include <memory>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace tqx;

namespace {

// The XON and XOFF characters, the same values that openingConfiguresTheLine expects in VSTART and
// VSTOP. A test writes one from the peer's side to stop or restart the port's output.
constexpr char kXon = 17;
constexpr char kXoff = 19;

// User and system time of the whole process, in seconds. Sleeping adds nothing to it, so the
// difference between two readings shows how much the process really worked in between.
double processCpuSeconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Turns the exception of a failed opening into a value that can be compared. The message is filled
// in only when a SerialError is caught. Since General also means that nothing failed, no test can
// use this helper to expect General itself.
SerialError::Kind openFailure(TSerialPort& port, QString* message = nullptr) {
    try {
        port.setOpen(true);
    } catch (const SerialError& e) {
        if (message != nullptr) {
            *message = e.message();
        }
        return e.kind();
    }
    return SerialError::Kind::General; // stands for "no failure" in these tests
}

// Output the peer has not read yet stays queued; this lets a test hold our side in XOFF.
void settle(int ms = 100) {
    // The event loop runs for the whole time, so the port can handle its input meanwhile. Nothing
    // reports to the test that XOFF has taken effect, hence the fixed wait.
    QTest::qWait(ms);
}

} // namespace

// The peer plays the device at one end of a pseudo-terminal and the port opens the other end by
// its path. Both are made anew for each test, so trigger handles, settings and queued events
// cannot pass from one test to the next.
class SerialPortTest : public QObject {
    Q_OBJECT

    std::unique_ptr<PtyPeer> peer;
    // Declared after the peer, so that it is also destroyed first if the object goes away without
    // cleanup having run.
    std::unique_ptr<TSerialPort> port;

    // The settings are given before setOpen, so the opening itself has to apply them. A
    // SerialError is not caught here and leaves through the calling test.
    void openPort(TSWFlowOptions flow = swfBoth, qint32 baud = 38400) {
        port->setDevicePath(peer->slavePath());
        port->setSWFlowOptions(flow);
        port->setBaud(baud);
        port->setOpen(true);
    }

    // Feeds chunks one read at a time: each waits until the port has taken the one before.
    bool feed(const QList<QByteArray>& chunks) {
        QSignalSpy batches(port.get(), &TSerialPort::bytesReceived);
        for (const QByteArray& chunk : chunks) {
            // Counted before the write, so the batch caused by this chunk raises the size above it
            // however soon it arrives.
            const qsizetype before = batches.size();
            if (!peer->write(chunk)) {
                return false;
            }
            // The wait runs the event loop, which lets trigger handlers run while a test is still
            // feeding. After two seconds without a batch the result is false, so the caller's
            // QVERIFY fails instead of the test hanging.
            if (!QTest::qWaitFor([&] { return batches.size() > before; }, 2000)) {
                return false;
            }
        }
        return true;
    }

private slots:
    // Qt Test calls this before each test function and before each row of a data table, so the
    // rows are independent of one another too.
    void init() {
        peer = std::make_unique<PtyPeer>();
        QVERIFY(peer->isValid());
        port = std::make_unique<TSerialPort>();
    }

    void cleanup() {
        // The port goes first, while the far end of its line still exists. In the other order an
        // open port could meet a hang-up while it is being torn down.
        port.reset();
        peer.reset();
    }

    void openingConfiguresTheLine() {
        QSignalSpy opened(port.get(), &TSerialPort::opened);
        openPort(swfBoth, 115200);
        QVERIFY(port->Open());
        QCOMPARE(opened.size(), 1);
        QCOMPARE(port->openedDevice(), peer->slavePath());
        // Read back through the peer, so the checks below see what the line was really set to and
        // not what the port remembers having asked for.
        const termios t = peer->settings();
        QVERIFY(t.c_iflag & IXON);
        QVERIFY(t.c_iflag & IXOFF);
        // With IXANY any received character would restart output stopped by XOFF.
        // xoffHoldsOutputUntilXon depends on this being off when it sends a plain "x".
        QVERIFY(!(t.c_iflag & IXANY));
        QCOMPARE(t.c_cflag & CSIZE, tcflag_t(CS8));
        QVERIFY(!(t.c_cflag & (PARENB | CSTOPB | CRTSCTS)));
        QVERIFY(t.c_cflag & CLOCAL);
        QVERIFY(t.c_cflag & CREAD);
        // Input must arrive without waiting for a line end, must not be echoed to the device, and
        // must not raise signals. With OPOST off as well, a sent newline is not rewritten on its
        // way out.
        QVERIFY(!(t.c_lflag & (ICANON | ECHO | ISIG)));
        QVERIFY(!(t.c_oflag & OPOST));
        QCOMPARE(int(t.c_cc[VSTART]), 17);
        QCOMPARE(int(t.c_cc[VSTOP]), 19);
        // With both at zero a read returns at once with whatever has arrived, even if that is
        // nothing.
        QCOMPARE(int(t.c_cc[VMIN]), 0);
        QCOMPARE(int(t.c_cc[VTIME]), 0);
        QCOMPARE(cfgetospeed(&t), speed_t(B115200));
        QCOMPARE(cfgetispeed(&t), speed_t(B115200));
    }

    void baudZeroKeepsTheRate() {
        termios t = peer->settings();
        // The line is set to a rate other than openPort's default of 38400 before the port touches
        // it. Opening with baud 0 must leave that 9600 in place.
        cfsetospeed(&t, B9600);
        cfsetispeed(&t, B9600);
        QCOMPARE(tcsetattr(peer->masterFd(), TCSANOW, &t), 0);
        openPort(swfBoth, 0);
        const termios after = peer->settings();
        QCOMPARE(cfgetospeed(&after), speed_t(B9600));
    }

    void rateWithoutAConstantIsSetDirectly() {
        // 250000 has no B constant, so cfsetospeed could not express it. The check looks at the
        // rate field of c_cflag, which must hold the marker for a rate given as a number.
        openPort(swfBoth, 250000);
        const termios t = peer->settings();
        QCOMPARE(t.c_cflag & CBAUD, tcflag_t(0010000)); // "other": the rate is given in full
        port->setOpen(false);
        // A negative rate is refused only when the port is opened. The failed opening must leave
        // the port closed, not half open with a rate it could not set.
        port->setBaud(-5);
        QCOMPARE(openFailure(*port), SerialError::Kind::InOut);
        QVERIFY(!port->Open());
    }

    void sendAndReceive() {
        openPort();
        QSignalSpy batches(port.get(), &TSerialPort::bytesReceived);
        port->SendText("l\r");
        QCOMPARE(peer->read(2000, 2), QByteArray("l\r"));
        QVERIFY(peer->write("OK\r\n"));
        QTRY_VERIFY(!batches.isEmpty());
        // The batches are joined because what counts is the bytes and their order, not how the
        // reads divided them.
        QByteArray received;
        for (const auto& args : batches) {
            received += args.at(0).toByteArray();
        }
        QCOMPARE(received, QByteArray("OK\r\n"));
        // The peer may have the bytes before the port's count has dropped to zero, so the count is
        // polled instead of compared once.
        QTRY_COMPARE(port->PendingOutputCount(), 0);
    }

    void openingErrors_data() {
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("message");
        using K = SerialError::Kind;
        QTest::newRow("missing device")
            << "missing" << int(K::BadId) << "Specified comport doesn't exist";
        QTest::newRow("not a directory")
            << "notdir" << int(K::BadId) << "Specified comport doesn't exist";
        QTest::newRow("held by another port")
            << "held" << int(K::AlreadyOpen) << "Device already open";
        QTest::newRow("no port chosen")
            << "cancelled" << int(K::NoPortSelected)
            << "The ComNumber property of the serial port has not been set";
        QTest::newRow("no prompt installed")
            << "noprompt" << int(K::NoPortSelected)
            << "The ComNumber property of the serial port has not been set";
        QTest::newRow("chosen from an empty list")
            << "empty" << int(K::Conversion) << "'' is not a valid integer value";
        QTest::newRow("chosen entry not a number")
            << "garbage" << int(K::Conversion) << "'X' is not a valid integer value";
    }

    void openingErrors() {
        QFETCH(QString, scenario);
        QFETCH(int, kind);
        QFETCH(QString, message);
        // Made for each row but opened only for "held". It lives at function level so that it
        // still has the device when the port tries to open it.
        TSerialPort holder;
        if (scenario == "missing") {
            port->setDevicePath("/dev/tqx-no-such-device");
        } else if (scenario == "notdir") {
            // Where /etc/hostname is a plain file, a path below it fails because a parent is not a
            // directory, which is another system error than a missing file. Both must be reported
            // as a port that doesn't exist.
            port->setDevicePath("/etc/hostname/ttyS0");
        } else if (scenario == "held") {
            holder.setDevicePath(peer->slavePath());
            holder.setOpen(true);
            port->setDevicePath(peer->slavePath());
        } else {
            // Number 0 means that no port has been chosen, so opening has to ask the prompt. This
            // port has had no device path set, as init has just made it.
            port->setComNumber(0);
            if (scenario != "noprompt") {
                // No value means the user cancelled, which counts as no port selected. A given
                // answer must yield a number: the empty text fails as '' and "COMX" fails as 'X',
                // the part after COM.
                const std::optional<QString> answer = scenario == "cancelled" ? std::nullopt
                                                      : scenario == "empty"
                                                          ? std::optional<QString>(QString())
                                                          : std::optional<QString>("COMX");
                // The answer is captured by value because the prompt is called later, in
                // openFailure, when the block that holds the variable has ended.
                port->setPortPrompt([answer](const QList<PortCandidate>&) { return answer; });
            }
        }
        QString got;
        QCOMPARE(int(openFailure(*port, &got)), kind);
        QCOMPARE(got, message);
        QVERIFY(!port->Open());
        if (scenario == "held") {
            // The refused opening must not have taken or released anything that belongs to the
            // holder.
            QVERIFY(holder.Open()); // the holder is undisturbed, and freeing it frees the device
            holder.setOpen(false);
            port->setOpen(true);
            QVERIFY(port->Open());
        }
    }

    // The answer "COM12" becomes the number 12, the resolver turns 12 into the peer's path, and
    // that path is opened. The property stays 0, so the choice is not remembered in it.
    void chosenPortIsUsedForThisOpeningOnly() {
        port->setComNumber(0);
        QList<PortCandidate> offered;
        port->setPortPrompt([&offered](const QList<PortCandidate>& candidates) {
            offered = candidates;
            return std::optional<QString>("COM12");
        });
        // Any number but 12 resolves to an empty path, which means no such port. That is why
        // exactly one candidate is offered, whatever devices the machine has.
        port->setPortResolver(
            [this](quint16 n) { return n == 12 ? peer->slavePath() : QString(); });
        port->setOpen(true);
        QVERIFY(port->Open());
        QCOMPARE(port->openedDevice(), peer->slavePath());
        QCOMPARE(port->ComNumber(), quint16(0));
        QCOMPARE(offered.size(), 1);
        QCOMPARE(offered[0].name, QString("COM12"));
        QCOMPARE(offered[0].device, peer->slavePath());
        QVERIFY(!offered[0].busy);
        port->setOpen(false);
        // Busy ports are offered too.
        TSerialPort holder;
        holder.setDevicePath(peer->slavePath());
        holder.setOpen(true);
        const QList<PortCandidate> again = port->availablePorts();
        QCOMPARE(again.size(), 1);
        QVERIFY(again[0].busy);
    }

    void permissionDeniedNamesTheFix() {
        const QByteArray path = peer->slavePath().toLocal8Bit();
        QString message;
        if (::geteuid() != 0) {
            // Mode 0 denies the owner as well, so an ordinary user can provoke the error on a
            // device of their own. Joining a group would not help with such a mode, and so the
            // message must point to the administrator.
            QVERIFY(::chmod(path.constData(), 0) == 0); // our own pty: no group can help
            port->setDevicePath(peer->slavePath());
            QCOMPARE(openFailure(*port, &message), SerialError::Kind::PermissionDenied);
            QVERIFY(!port->Open());
            QVERIFY2(message == "Permission denied opening " + peer->slavePath() +
                                    ". Ask the administrator for read and write access to it.",
                     qPrintable(message));
            return;
        }
        // Made like a USB adapter's device: root's, and read-write for group "dialout".
        const group* dialout = ::getgrnam("dialout");
        // Without a group of that name the device is given to group number 20, and the message is
        // then expected to name the group by that number.
        const gid_t gid = dialout != nullptr ? dialout->gr_gid : 20;
        QVERIFY(::chown(path.constData(), 0, gid) == 0);
        QVERIFY(::chmod(path.constData(), 0660) == 0);
        // Root opens anything: try as an unprivileged user in a child process.
        int fds[2];
        // The child has its own copy of memory, so the message text comes back through this pipe.
        // The exit code carries the verdict: 0 for the expected kind of error, 1 for another
        // result, 2 if the privileges could not be dropped.
        QVERIFY(::pipe(fds) == 0);
        const pid_t child = ::fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            ::close(fds[0]);
            // Stays 2 unless both identity changes succeed. The child then leaves through _exit,
            // which does not run the exit handlers or flush the buffered output it inherited from
            // the test program.
            int code = 2;
            // The group has to change first: once the user id is no longer root's, setgid would be
            // refused.
            if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
                TSerialPort unprivileged;
                unprivileged.setDevicePath(peer->slavePath());
                QString text;
                code =
                    openFailure(unprivileged, &text) == SerialError::Kind::PermissionDenied ? 0 : 1;
                const QByteArray bytes = text.toUtf8();
                (void)!::write(fds[1], bytes.constData(), size_t(bytes.size()));
            }
            ::_exit(code);
        }
        ::close(fds[1]);
        QByteArray got;
        char buf[512];
        // The loop ends at end of file, which comes only when no write end is left open. The
        // parent has closed its own copy above and the child's closes on exit; with the parent's
        // still open, this read would block for good.
        for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) {
            got.append(buf, n);
        }
        ::close(fds[0]);
        int status = 0;
        QCOMPARE(::waitpid(child, &status, 0), child);
        // Being unable to drop privileges says nothing about the port, so the test is skipped, not
        // failed.
        if (WIFEXITED(status) && WEXITSTATUS(status) == 2) {
            QSKIP("cannot drop privileges to arrange permission denied");
        }
        QVERIFY2(WIFEXITED(status) && WEXITSTATUS(status) == 0, got.constData());
        message = QString::fromUtf8(got);
        const group* owner = ::getgrnam("dialout");
        const QString groupName = owner != nullptr ? "dialout" : "20";
        QCOMPARE(message, "Permission denied opening " + peer->slavePath() +
                              ". Add your user to the group '" + groupName +
                              "' (sudo usermod -aG " + groupName + " $USER), then log in again.");
    }

    void xoffHoldsOutputUntilXon() {
        openPort();
        // XOFF goes out before the text is sent. In the other order "hello" could have left before
        // the stop took effect.
        QVERIFY(peer->write(QByteArray(1, kXoff)));
        settle();
        port->SendText("hello");
        settle(200);
        // An empty read alone could mean lost text. The count of 5 beside it shows that the five
        // characters are still waiting in the port.
        QCOMPARE(peer->read(50), QByteArray());
        QCOMPARE(port->PendingOutputCount(), 5);
        QVERIFY(peer->write("x")); // any other byte must not restart the output
        settle(200);
        QCOMPARE(peer->read(50), QByteArray());
        QCOMPARE(port->PendingOutputCount(), 5);
        QVERIFY(peer->write(QByteArray(1, kXon)));
        QTRY_COMPARE(port->PendingOutputCount(), 0);
        QCOMPARE(peer->read(1000, 5), QByteArray("hello"));
    }

    // The limit is 4096 bytes. 4097 are refused even when nothing is queued; with 4000 queued, 97
    // more would make 4097 and are refused, while 96 fill it exactly. After that a single byte is
    // too much.
    void outputRingIsAllOrNothing() {
        openPort();
        // With output stopped the count can only change through SendText, so the exact numbers
        // below hold however slow the test is.
        QVERIFY(peer->write(QByteArray(1, kXoff)));
        settle();
        // True only if the send was refused with both the right kind and the right text. If the
        // send succeeds the result is false, and the text has then been queued.
        auto tooSmall = [this](const QByteArray& text) {
            try {
                port->SendText(text);
            } catch (const SerialError& e) {
                return e.kind() == SerialError::Kind::BufferTooSmall &&
                       e.message() == "Output buffer too small for block";
            }
            return false;
        };
        QVERIFY(tooSmall(QByteArray(4097, 'a')));
        QCOMPARE(port->PendingOutputCount(), 0);
        port->SendText(QByteArray(4000, 'b'));
        QVERIFY(tooSmall(QByteArray(97, 'c')));
        QCOMPARE(port->PendingOutputCount(), 4000); // nothing of the refused text went in
        port->SendText(QByteArray(96, 'd'));
        QCOMPARE(port->PendingOutputCount(), 4096);
        QVERIFY(tooSmall("e"));
        QVERIFY(peer->write(QByteArray(1, kXon)));
        // At 38400 bit/s and ten bits a character, 4096 bytes take a little over one second, well
        // within the five seconds that QTRY_COMPARE allows by default.
        QTRY_COMPARE(port->PendingOutputCount(), 0);
        // The peer gets the accepted texts in order, with none of the refused a, c or e bytes
        // among them.
        QCOMPARE(peer->read(2000, 4096), QByteArray(4000, 'b') + QByteArray(96, 'd'));
    }

    void waitForPendingFollowsTheDrain() {
        openPort();
        QVERIFY(peer->write(QByteArray(1, kXoff)));
        settle();
        port->SendText(QByteArray(2000, 'x'));
        QElapsedTimer clock;
        clock.start();
        port->WaitForPendingAtMost(1024, 300); // held by XOFF: only the deadline ends it
        // The 10 ms below the requested 300 allow for rounding between the two clocks.
        QVERIFY(clock.elapsed() >= 290);
        QCOMPARE(port->PendingOutputCount(), 2000);
        QVERIFY(peer->write(QByteArray(1, kXon)));
        clock.restart();
        // From 2000 down to 1024 is 976 bytes, about a quarter of a second at 3840 bytes a second.
        // The peer reads nothing until the end of the test, so the count has to fall without its
        // help.
        port->WaitForPendingAtMost(1024, 5000);
        QVERIFY(port->PendingOutputCount() <= 1024);
        QVERIFY2(clock.elapsed() < 2000, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(peer->read(2000, 2000).size(), 2000);
    }

    // A sender waiting for its low-water mark hears the device at once; a plain wait for the
    // count sleeps on through the answer until the line has carried the bytes.
    void waitForLowWaterEndsAtAnEvent_data() {
        QTest::addColumn<bool>("orEvent");
        QTest::newRow("plain wait sleeps through the answer") << false;
        QTest::newRow("low-water wait ends at the answer") << true;
    }
    void waitForLowWaterEndsAtAnEvent() {
        QFETCH(bool, orEvent);
        openPort(swfBoth, 9600);
        // The pattern ends in a blank, so the "error 42" sent below completes it at its sixth
        // byte.
        const quint16 error = port->CreateDataTrigger("error ", false);
        QList<quint16> heard;
        connect(port.get(), &TSerialPort::OnTriggerData, this,
                [&](quint16 handle) { heard << handle; });
        port->SendText(QByteArray(960, 'x')); // one second of the line at 9600 bit/s
        // Reaching 240 means sending 720 bytes, about 0.75 seconds at this rate. The answer
        // arrives after 0.1 seconds, when roughly 860 are still pending, so the two kinds of wait
        // end at clearly different counts.
        QTimer::singleShot(100, this, [this] { peer->write("error 42\r\n"); });
        int seen = -1;
        if (orEvent) {
            seen = port->WaitForPendingAtMostOrEvent(240, 5000);
        } else {
            port->WaitForPendingAtMost(240, 5000);
        }
        // Expected in both rows: the plain wait delivers events as well, it just does not return
        // because of them.
        QCOMPARE(heard, QList<quint16>{error});
        const int left = port->PendingOutputCount();
        if (orEvent) {
            QVERIFY2(left > 240, qPrintable(QString::number(left))); // well before the mark
            // The returned count was taken before the count read here. As nothing was sent in
            // between it can only have fallen, so the earlier value must not be the smaller one.
            QVERIFY2(seen >= left, qPrintable(QStringLiteral("%1 < %2").arg(seen).arg(left)));
        } else {
            QVERIFY2(left <= 240, qPrintable(QString::number(left)));
        }
        QCOMPARE(peer->read(3000, 960).size(), 960);
    }

    void closedPortRefusesOrIgnores() {
        // Runs a call and gives the kind of its error as a number, with -1 for a call that raised
        // none.
        auto kindOf = [](auto&& call) {
            try {
                call();
            } catch (const SerialError& e) {
                return int(e.kind());
            }
            return -1;
        };
        using K = SerialError::Kind;
        // On a closed port, sending and creating triggers are errors, as their effect would be
        // lost. Deleting a trigger and closing again are ignored, so code that tidies up need not
        // ask first whether the port is open.
        QCOMPARE(kindOf([&] { port->SendText("x"); }), int(K::NotOpen));
        QCOMPARE(kindOf([&] { port->CreateTimerTrigger(); }), int(K::NotOpen));
        QCOMPARE(kindOf([&] { port->CreateDataTrigger("x", true); }), int(K::NotOpen));
        QCOMPARE(kindOf([&] { port->DeleteTrigger(8); }), -1);
        QCOMPARE(kindOf([&] { port->setOpen(false); }), -1);
        QCOMPARE(port->PendingOutputCount(), 0);
        openPort();
        // 8 is the first handle an opening gives out, but none has been created yet, so the open
        // port must reject it.
        QCOMPARE(kindOf([&] { port->DeleteTrigger(8); }), int(K::BadTriggerHandle));
        QCOMPARE(kindOf([&] { port->ArmTimerTrigger(8, 1, true); }), int(K::BadTriggerHandle));
        QCOMPARE(kindOf([&] { port->CreateDataTrigger(QByteArray(22, 'x'), true); }),
                 int(K::TriggerTooLong));
        // 21 bytes is the longest pattern accepted. Getting handle 8 also shows that the refused
        // pattern of 22 bytes did not use one up.
        QCOMPARE(port->CreateDataTrigger(QByteArray(21, 'x'), true), quint16(8));
    }

    void handlesRestartAtEveryOpening() {
        // Timer and data triggers draw on one counter that rises in steps of 8. Closing resets it,
        // so each round must give the same numbers although the triggers of the round before were
        // not all deleted.
        for (int opening = 0; opening < 3; ++opening) {
            openPort();
            QCOMPARE(port->CreateTimerTrigger(), quint16(8));
            QCOMPARE(port->CreateDataTrigger("reboot.\r\n", true), quint16(16));
            QCOMPARE(port->CreateDataTrigger("file transfer...\r\n", true), quint16(24));
            QCOMPARE(port->CreateDataTrigger("error ", true), quint16(32));
            port->DeleteTrigger(16);
            QCOMPARE(port->CreateTimerTrigger(), quint16(40)); // the counter does not reuse
            port->setOpen(false);
        }
    }

    void handlesReuseOnceTheCounterIsSpent() {
        openPort();
        // The last round has k = 4095 and gives handle 32760. From then on the counter is spent
        // and new handles come from a search for a free one.
        for (int k = 1; k < 4096; ++k) {
            QCOMPARE(port->CreateTimerTrigger(), quint16(8 * k));
        }
        // Deleted in the order 80, 24 but handed out again as 24, 80, so the search goes by number
        // and not by the time of deletion. With both gaps filled, the next free multiple is 32768.
        port->DeleteTrigger(80);
        port->DeleteTrigger(24);
        QCOMPARE(port->CreateTimerTrigger(), quint16(24)); // smallest free multiple of 8
        QCOMPARE(port->CreateTimerTrigger(), quint16(80));
        QCOMPARE(port->CreateTimerTrigger(), quint16(32768));
    }

    void dataTriggers_data() {
        QTest::addColumn<QList<QByteArray>>("patterns"); // created in this order: 8, 16, ...
        QTest::addColumn<bool>("ignoreCase");
        QTest::addColumn<QList<QByteArray>>("chunks"); // one read each
        QTest::addColumn<QList<int>>("fired");         // handles in order of delivery
        using Bytes = QList<QByteArray>;
        using Handles = QList<int>;
        // In the rows that use this list, 8 stands for the reboot text, 16 for the file transfer
        // text and 24 for "error ".
        const Bytes engine{"reboot.\r\n", "file transfer...\r\n", "error "};
        QTest::newRow("whole in one read") << engine << true << Bytes{"reboot.\r\n"} << Handles{8};
        // The progress of a match has to survive from one read to the next; searching each batch
        // by itself would miss this.
        QTest::newRow("split across reads")
            << engine << true << Bytes{"fi", "le tra", "nsfer.", "..\r", "\n"} << Handles{16};
        QTest::newRow("byte by byte")
            << engine << true << Bytes{"e", "r", "r", "o", "r", " "} << Handles{24};
        QTest::newRow("mixed case")
            << engine << true << Bytes{"ReBoOt.\r\nFile Transfer...\r\nERROR "}
            << Handles{8, 16, 24};
        // None of these has a blank straight after "error", which the pattern requires.
        QTest::newRow("error colon does not match")
            << engine << true << Bytes{"error: disk\r\n", "errors ", "error\r\n"} << Handles{};
        QTest::newRow("back to back")
            << engine << true << Bytes{"error error ", "error "} << Handles{24, 24, 24};
        QTest::newRow("noise between")
            << engine << true << Bytes{"xxreboot.\r", "\nyyfile transfer...\r\nzz"}
            << Handles{8, 16};
        // The second "r" breaks off the match begun by "rebo" but also begins a new one. Dropping
        // that byte together with the failed match would lose the whole text.
        QTest::newRow("broken off then whole")
            << engine << true << Bytes{"rebo", "reboot.\r\n"} << Handles{8};
        QTest::newRow("case kept when asked")
            << Bytes{"OK"} << false << Bytes{"ok Ok OK"} << Handles{8};
        // The bytes are Latin-1: E9 is the small letter and C9 its capital. Both words match, so
        // case is folded beyond ASCII.
        QTest::newRow("accented letters ignore case")
            << Bytes{"\xE9t\xE9"} << true << Bytes{"\xC9T\xC9 \xE9t\xE9"} << Handles{8, 8};
        // D7 and F7 are 20 hex apart, just like a capital and its small letter, but they are the
        // multiplication and division signs. Folding by that distance alone would fire twice here.
        QTest::newRow("division sign has no case")
            << Bytes{"\xF7"} << true << Bytes{"\xD7\xF7"} << Handles{8};
        // All three patterns end at the same "k". The trigger created last, 24, is delivered first
        // and the oldest, 8, last.
        QTest::newRow("newest first on the same byte")
            << Bytes{"ok", "k", "xok"} << true << Bytes{"xok"} << Handles{24, 16, 8};
        // After "aa" the third "a" does not fit, yet the last two bytes are still a valid
        // beginning. Starting again from nothing at that point would miss the match.
        QTest::newRow("self-overlapping pattern found")
            << Bytes{"aab"} << true << Bytes{"aaab"} << Handles{8};
        // Bytes 1 and 2 fire, then 3 and 4. If matches could share bytes there would be three
        // firings.
        QTest::newRow("afresh after firing: no shared bytes")
            << Bytes{"aa"} << true << Bytes{"aaa", "a"} << Handles{8, 8};
        // The first four bytes fire and the match starts afresh. The "ab" that remains is only
        // half a pattern, although with the "ab" before it the text would match again.
        QTest::newRow("abab in ababab fires once")
            << Bytes{"abab"} << true << Bytes{"ab", "abab"} << Handles{8};
    }

    void dataTriggers() {
        QFETCH(QList<QByteArray>, patterns);
        QFETCH(bool, ignoreCase);
        QFETCH(QList<QByteArray>, chunks);
        QFETCH(QList<int>, fired);
        openPort();
        for (const QByteArray& p : patterns) {
            // The order matters: the handles expected in the table follow from the position in
            // this list.
            port->CreateDataTrigger(p, ignoreCase);
        }
        QList<int> got;
        connect(port.get(), &TSerialPort::OnTriggerData, this, [&got](quint16 h) { got << h; });
        QVERIFY(feed(chunks));
        // feed returns once the last batch has been announced, and triggers come after their
        // batch. The pause lets those arrive, and also any firing that should not happen.
        settle(50);
        QCOMPARE(got, fired);
    }

    void batchReachesReceiversBeforeItsTriggers() {
        openPort();
        const quint16 ok = port->CreateDataTrigger("ok", true);
        // Both receivers write to one list, which is what makes the order between two different
        // signals visible.
        QStringList log;
        connect(port.get(), &TSerialPort::bytesReceived, this,
                [&log](const QByteArray& b) { log << "bytes " + QString::fromLatin1(b); });
        connect(port.get(), &TSerialPort::OnTriggerData, this,
                [&log](quint16 h) { log << "trigger " + QString::number(h); });
        QVERIFY(peer->write("ok"));
        QTRY_COMPARE(log.size(), 2);
        QCOMPARE(log, (QStringList{"bytes ok", "trigger " + QString::number(ok)}));
    }

    // The protocol waits inside an event's handler and relies on later events running there.
    void laterEventsRunNestedInsideAWaitingHandler() {
        openPort();
        const quint16 first = port->CreateDataTrigger("one", true);
        const quint16 second = port->CreateDataTrigger("two", true);
        QStringList log;
        connect(port.get(), &TSerialPort::OnTriggerData, this, [&](quint16 h) {
            if (h == first) {
                log << "first begins";
                // The wait handles events, so "two", completed by the same input, is delivered
                // before it returns. If delivery held back until the first handler was done,
                // "second" would come last in the log.
                port->WaitTicks(4, true);
                log << "first ends";
            } else if (h == second) {
                log << "second";
            }
        });
        QVERIFY(peer->write("one two"));
        QTRY_COMPARE(log.size(), 3);
        QCOMPARE(log, (QStringList{"first begins", "second", "first ends"}));
    }

    void handlerExceptionIsReportedAndDeliveryGoesOn() {
        openPort();
        port->CreateDataTrigger("a", true);
        QStringList reported;
        port->setExceptionHandler([&reported](const QString& m) { reported << m; });
        int calls = 0;
        connect(port.get(), &TSerialPort::OnTriggerData, this, [&calls](quint16) {
            if (++calls == 1) {
                // Thrown at the first of two firings. The port has to catch it, pass its text to
                // the handler set above, and still deliver the second "a".
                throw SerialError(SerialError::Kind::General, "handler failed");
            }
        });
        QVERIFY(peer->write("aa"));
        QTRY_COMPARE(calls, 2);
        QCOMPARE(reported, QStringList{"handler failed"});
    }

    void closingDropsUndeliveredEvents() {
        openPort();
        port->CreateDataTrigger("z", true);
        int delivered = 0;
        connect(port.get(), &TSerialPort::OnTriggerData, this, [&](quint16) {
            ++delivered;
            // Closes the port from inside its own signal. The two events still queued for the same
            // batch must be dropped, not delivered to a closed port.
            port->setOpen(false); // three events were queued by the one batch
        });
        QSignalSpy closing(port.get(), &TSerialPort::closing);
        QVERIFY(peer->write("zzz"));
        QTRY_COMPARE(delivered, 1);
        QTest::qWait(200);
        QCOMPARE(delivered, 1);
        QCOMPARE(closing.size(), 1);
        // The next opening starts clean: new handles, no old triggers.
        openPort();
        QCOMPARE(port->CreateTimerTrigger(), quint16(8));
        // The connection to the counting handler still exists, so an unchanged count shows that
        // the trigger itself went with the closed port.
        QVERIFY(peer->write("z"));
        QTest::qWait(200);
        QCOMPARE(delivered, 1);
    }

    void stoppingATimerDiscardsItsUndeliveredExpiry() {
        openPort();
        const quint16 one = port->CreateDataTrigger("one", true);
        const quint16 two = port->CreateDataTrigger("two", true);
        const quint16 timer = port->CreateTimerTrigger();
        QList<int> got;
        connect(port.get(), &TSerialPort::OnTriggerTimer, this, [&got](quint16 h) { got << h; });
        connect(port.get(), &TSerialPort::OnTriggerData, this, [&](quint16 h) {
            got << h;
            // The false stops the timer. When this runs for "two", the expiry from the one-tick
            // arming below is already due, and stopping must remove it too; otherwise the timer's
            // handle would show up in the list as a third entry.
            port->ArmTimerTrigger(timer, 72, false); // as the protocol does on every event
            if (h == one) {
                // "two" and the expiry fall due together; "two" is seen first.
                QVERIFY(peer->write("two"));
                port->ArmTimerTrigger(timer, 1, true);
                // Three ticks without handling events outlast the one-tick timer, so neither the
                // expiry nor "two" can be delivered before this handler returns.
                port->WaitTicks(3, false);
            }
        });
        QVERIFY(peer->write("one"));
        QTRY_COMPARE(got.size(), 2);
        QTest::qWait(200);
        QCOMPARE(got, (QList<int>{one, two}));
    }

    void timerDeadline_data() {
        QTest::addColumn<quint32>("ticks");
        QTest::newRow("1 tick") << 1u;
        QTest::newRow("5 ticks") << 5u;
    }

    void timerDeadline() {
        QFETCH(quint32, ticks);
        openPort();
        const quint16 timer = port->CreateTimerTrigger();
        QSignalSpy fired(port.get(), &TSerialPort::OnTriggerTimer);
        QElapsedTimer clock;
        clock.start();
        port->ArmTimerTrigger(timer, ticks, true);
        QVERIFY(fired.wait(int(ticks + 2) * 55 + 1000));
        const qint64 elapsed = clock.elapsed();
        // A tick is 55 ms. The timer may not fire early, but it may take up to one tick longer
        // plus 50 ms for scheduling: 5 ticks must end between 275 and 380 ms.
        QVERIFY2(elapsed >= qint64(ticks) * 55, qPrintable(QString::number(elapsed)));
        QVERIFY2(elapsed <= qint64(ticks + 1) * 55 + 50, qPrintable(QString::number(elapsed)));
        QCOMPARE(fired.at(0).at(0).value<quint16>(), timer);
        // Long enough for a one-tick timer to fire again if it repeated.
        QTest::qWait(150);
        QCOMPARE(fired.size(), 1); // one-shot
    }

    // The load's long waits (72 and 400 ticks) on a clock moved ahead: nothing fires short of
    // the limit, the trigger fires as soon as the clock passes it, and re-arming restarts it.
    void timerDeadlineOnAMovedClock_data() {
        QTest::addColumn<quint32>("ticks");
        QTest::addColumn<quint32>("rearmAfterMs"); // 0: armed once
        QTest::newRow("next answer, 72 ticks") << 72u << 0u;
        QTest::newRow("first answer, 400 ticks") << 400u << 0u;
        QTest::newRow("first answer, re-armed 2 s in") << 400u << 2000u;
    }

    void timerDeadlineOnAMovedClock() {
        QFETCH(quint32, ticks);
        QFETCH(quint32, rearmAfterMs);
        // Short of the limit by more than this test can spend in real time meanwhile.
        constexpr quint32 kShortMs = 1000;
        openPort();
        const quint16 timer = port->CreateTimerTrigger();
        QSignalSpy fired(port.get(), &TSerialPort::OnTriggerTimer);
        port->ArmTimerTrigger(timer, ticks, true);
        if (rearmAfterMs > 0) {
            // The clock is 2 seconds on when the timer is armed again. If the first arming still
            // counted, the advance below would bring 400 ticks to 2 + 21 = 23 seconds, past their
            // limit of 22, and the timer would fire too soon.
            advanceMillisecondClock(rearmAfterMs);
            port->ArmTimerTrigger(timer, ticks, true);
        }
        const quint32 armedAt = millisecondClock();
        // For 72 ticks the limit is 3960 ms and the clock moves 2960. The missing second leaves
        // room for the real time that passes in the check that follows.
        advanceMillisecondClock(ticks * kTickMs - kShortMs);
        QTest::qWait(50);
        QCOMPARE(fired.size(), 0);
        // Makes up the missing second and adds one tick, so the limit has surely been passed.
        advanceMillisecondClock(kShortMs + kTickMs);
        QVERIFY(fired.wait(kShortMs)); // not the real 4 or 22 s
        // Unsigned subtraction gives the right distance even if the millisecond clock wraps round
        // between the two readings.
        const quint32 elapsed = millisecondClock() - armedAt;
        QVERIFY2(elapsed >= ticks * kTickMs, qPrintable(QString::number(elapsed)));
        QCOMPARE(fired.at(0).at(0).value<quint16>(), timer);
        QTest::qWait(100);
        QCOMPARE(fired.size(), 1); // one-shot
    }

    // A wait counted in ticks ends when the clock moves past its end.
    void waitTicksOnAMovedClock() {
        // This timer needs the event loop, so it can fire only because the wait below handles
        // events. The port has not been opened, and waiting does not require it.
        QTimer::singleShot(50, [] { advanceMillisecondClock(400 * kTickMs); });
        QElapsedTimer real;
        real.start();
        port->WaitTicks(400, true);
        QVERIFY2(real.elapsed() < 5000, qPrintable(QString::number(real.elapsed())));
    }

    void waitTicks_data() {
        QTest::addColumn<quint32>("ticks");
        QTest::addColumn<bool>("yield");
        QTest::newRow("1 tick, events handled") << 1u << true;
        QTest::newRow("1 tick, no events") << 1u << false;
        QTest::newRow("5 ticks, events handled") << 5u << true;
        QTest::newRow("5 ticks, no events") << 5u << false;
    }

    void waitTicks() {
        QFETCH(quint32, ticks);
        QFETCH(bool, yield);
        bool ran = false;
        // A queued call runs only when events are processed, so afterwards "ran" tells whether the
        // wait did so.
        QMetaObject::invokeMethod(
            this, [&ran] { ran = true; }, Qt::QueuedConnection);
        QElapsedTimer clock;
        clock.start();
        port->WaitTicks(ticks, yield);
        const qint64 elapsed = clock.elapsed();
        QVERIFY2(elapsed >= qint64(ticks) * 55, qPrintable(QString::number(elapsed)));
        QVERIFY2(elapsed <= qint64(ticks + 1) * 55 + 50, qPrintable(QString::number(elapsed)));
        QCOMPARE(ran, yield);
        // Where the wait handled no events the call is still queued, and it refers to a local
        // variable. This runs it before the function returns.
        QTest::qWait(0);
    }

    void breakIsAcceptedOnAPseudoTerminal() {
        openPort();
        QElapsedTimer clock;
        clock.start();
        // The call lasts for the length of the break, one tick here. The text sent next shows that
        // output works again afterwards.
        port->SendBreakSignal(1, false);
        QVERIFY(clock.elapsed() >= 55);
        port->SendText("after");
        QCOMPARE(peer->read(2000, 5), QByteArray("after"));
    }

    void hangUpIsReportedOnceWithoutSpinning() {
        openPort();
        QSignalSpy lost(port.get(), &TSerialPort::deviceLost);
        peer->closeMaster();
        QTRY_COMPARE(lost.size(), 1);
        QVERIFY(lost.at(0).at(0).toString().contains(port->openedDevice()));
        QVERIFY(lost.at(0).at(0).toString().contains("disconnected"));
        // The descriptor of a hung-up line keeps reporting that it is ready. A port that went on
        // listening to it would use up the processor, so less than a quarter of a second of work
        // is allowed in one second of waiting.
        const double before = processCpuSeconds();
        QTest::qWait(1000);
        const double used = processCpuSeconds() - before;
        QVERIFY2(used < 0.25, qPrintable(QString::number(used)));
        QCOMPARE(lost.size(), 1);
        // Losing the device does not close the port: it stays open and marked as lost until its
        // user closes it.
        QVERIFY(port->Open());
        QVERIFY(port->DeviceLost());
        // Nothing is dropped silently: a send after the loss is an error.
        QVERIFY_THROWS_EXCEPTION(SerialError, port->SendText("nowhere"));
        QCOMPARE(port->PendingOutputCount(), 0);
        port->setOpen(false);
        QVERIFY(!port->Open());
    }

    void hangUpEndsAWaitForTheDrain() {
        openPort();
        QVERIFY(peer->write(QByteArray(1, kXoff)));
        settle();
        port->SendText(QByteArray(2000, 'x'));
        // XOFF keeps the 2000 bytes from draining, so only the hang-up can end the wait before its
        // 5 seconds are over. The bytes can no longer be sent and stop counting as pending.
        QTimer::singleShot(100, this, [this] { peer->closeMaster(); });
        QElapsedTimer clock;
        clock.start();
        port->WaitForPendingAtMost(0, 5000);
        QVERIFY2(clock.elapsed() < 2000, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(port->PendingOutputCount(), 0);
    }
};

// Provides an event loop without a display, which the signals, timers and waits here need.
QTEST_GUILESS_MAIN(SerialPortTest)
#include "tst_serial_port.moc"
