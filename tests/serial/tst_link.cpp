// OpenLink and CloseLink around a pseudo-terminal, with the trace file beside this executable.
#include "load/link.h"
#include "load/load_state.h"
#include "pty_peer.h"
#include "serial_port.h"
#include "settings/file_locations.h"
#include "settings/loader_settings.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

using namespace tqx;

namespace {

// The marker keeps a file that cannot be opened apart from an empty one.
QByteArray fileText(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

bool writeFile(const QString& path, const QByteArray& text) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(text) == text.size();
}

} // namespace

// Each test maps a COM number to a device through the settings file, sets the global PortNumber,
// and runs OpenLink and CloseLink on a local port. The trace and settings files and the load
// globals are shared between tests, so init() clears the files and resets the baud rate before
// each one.
class LinkTest : public QObject {
    Q_OBJECT

    QString traceFile;
    QString settingsFile;

    // Replaces the whole settings file, so only the ports given here are mapped. A failed QVERIFY
    // returns from this helper alone; the calling test runs on, already marked as failed.
    void mapPorts(const QByteArray& ports) {
        QVERIFY(writeFile(settingsFile, "[Ports]\r\n" + ports));
    }

private slots:
    void initTestCase() {
        traceFile = QCoreApplication::applicationFilePath() + ".trc";
        settingsFile = settingsFilePath();
        // The settings file has to lie in the executable's folder, since the tests overwrite and
        // delete it.
        QCOMPARE(QFileInfo(settingsFile).absolutePath(), QCoreApplication::applicationDirPath());
    }

    void init() {
        QFile::remove(traceFile);
        // QFile::remove does not delete a folder, and failedTraceStillClosesTheLink leaves one
        // under the trace file's name.
        QDir().rmdir(traceFile);
        QFile::remove(settingsFile);
        BaudRate = 38400;
    }

    void cleanupTestCase() {
        QFile::remove(traceFile);
        QDir().rmdir(traceFile);
        QFile::remove(settingsFile);
    }

    void traceFileName_data() {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("trace");
        QTest::newRow("no extension") << "/opt/tqx/tqxload"
                                      << "/opt/tqx/tqxload.trc";
        QTest::newRow("extension replaced") << "/opt/tqx/TQXLOAD.EXE"
                                            << "/opt/tqx/TQXLOAD.trc";
        QTest::newRow("dot in a folder only") << "/opt/tqx.d/tqxload"
                                              << "/opt/tqx.d/tqxload.trc";
        QTest::newRow("last extension only") << "/opt/a.b.c"
                                             << "/opt/a.b.trc";
    }

    void traceFileName() {
        QFETCH(QString, program);
        QFETCH(QString, trace);
        QCOMPARE(traceFileNameFor(program), trace);
    }

    void closeLinkOnANeverOpenedPort() {
        QVERIFY(writeFile(traceFile, "earlier load"));
        TSerialPort port;
        QElapsedTimer clock;
        clock.start();
        bool ran = false;
        // The flag can only be set if CloseLink processes events while it waits.
        QTimer::singleShot(200, this, [&ran] { ran = true; }); // events run during the second
        CloseLink(port);
        QVERIFY2(clock.elapsed() >= 1000 && clock.elapsed() < 2500,
                 qPrintable(QString::number(clock.elapsed())));
        QVERIFY(ran);
        QVERIFY(!port.Open());
        // Closing a port that was never open must leave the previous load's trace as it was.
        QCOMPARE(fileText(traceFile), QByteArray("earlier load"));
    }

    void aLoadsLink_data() {
        QTest::addColumn<qint32>("portNumber");
        QTest::newRow("COM7") << 7;
        // 65543 is 65536 + 7, so its low 16 bits select COM7, the same mapping as the first row.
        QTest::newRow("low 16 bits of 65543") << 65543;
    }

    void aLoadsLink() {
        QFETCH(qint32, portNumber);
        PtyPeer peer;
        QVERIFY(peer.isValid());
        mapPorts("COM7=" + peer.slavePath().toLocal8Bit() + "\r\n");
        PortNumber = portNumber;
        // Values as an interrupted load would leave them; OpenLink has to reset both.
        LoadState = lsSendingFile;
        AbortSend = true;
        TSerialPort port;
        QList<int> fired;
        connect(&port, &TSerialPort::OnTriggerData, this, [&fired](quint16 h) { fired << h; });

        OpenLink(port);
        QVERIFY(port.Open());
        QCOMPARE(LoadState, lsReady);
        QVERIFY(!AbortSend);
        QCOMPARE(port.openedDevice(), peer.slavePath());
        QCOMPARE(port.ComNumber(), quint16(7));
        QCOMPARE(port.Baud(), 38400);
        QCOMPARE(port.SWFlowOptions(), swfBoth);
        QCOMPARE(port.BufferFull(), 3072);
        QCOMPARE(port.BufferResume(), 1024);
        QCOMPARE(port.TraceSize(), 50000);
        QCOMPARE(port.TraceName(), traceFile);
        QCOMPARE(port.Tracing(), tlOn);
        // Handles come in steps of 8 in the order timer, reboot, transfer, error; the 24 expected
        // in `fired` below is therefore the transfer trigger.
        QCOMPARE(TimerTrigger, 8u);
        QCOMPARE(RebootTrigger, 16u);
        QCOMPARE(TransferTrigger, 24u);
        QCOMPARE(ErrorTrigger, 32u);
        const termios line = peer.settings();
        // Read back from the terminal itself, so this shows that the rate reached the device and
        // not just the port object.
        QCOMPARE(cfgetospeed(&line), speed_t(B38400));

        port.SendText("l\r");
        QCOMPARE(peer.read(2000, 2), QByteArray("l\r"));
        QVERIFY(peer.write("File Transfer...\r\n"));
        // Nothing has processed events since the peer wrote, so the trigger and the received half
        // of the trace both depend on CloseLink's wait.
        CloseLink(port); // the answer is handled during its second
        QVERIFY(!port.Open());
        QCOMPARE(port.Tracing(), tlOff);
        QCOMPARE(fired, QList<int>{24});
        // Control characters and spaces are traced as hex in brackets: the space in "File
        // Transfer" becomes [20] and the line end [0D][0A].
        QCOMPARE(fileText(traceFile),
                 QByteArray("Transmit: \r\nl[0D]\r\n\r\nReceive: \r\nFile[20]Transfer...[0D][0A]"));
    }

    void failedOpeningLeavesNoTriggersAndNoTrace() {
        mapPorts("COM9=/dev/tqx-no-such-device\r\n");
        QVERIFY(writeFile(traceFile, "earlier load"));
        PortNumber = 9;
        LoadState = lsWaitForPrompt;
        TSerialPort port;
        QString message;
        try {
            OpenLink(port);
        } catch (const SerialError& e) {
            message = e.message();
        }
        // If OpenLink did not throw, the message would still be empty and this comparison would
        // fail.
        QCOMPARE(message, QString("Specified comport doesn't exist"));
        // The state is reset from lsWaitForPrompt even though the opening failed.
        QCOMPARE(LoadState, lsReady);
        QVERIFY(!port.Open());
        // After a failed opening, CloseLink must neither throw nor overwrite the earlier trace.
        CloseLink(port);
        QCOMPARE(fileText(traceFile), QByteArray("earlier load"));
    }

    void failedTraceStillClosesTheLink() {
        PtyPeer peer;
        mapPorts("COM3=" + peer.slavePath().toLocal8Bit() + "\r\n");
        QVERIFY(QDir().mkdir(traceFile)); // a folder where the file should go
        PortNumber = 3;
        TSerialPort port;
        OpenLink(port);
        port.SendText("x");
        bool threw = false;
        try {
            CloseLink(port);
        } catch (const SerialError& e) {
            // Kind and text are both checked, so an error of another kind leaves the flag false.
            threw = e.kind() == SerialError::Kind::InOut && !e.message().isEmpty();
        }
        QVERIFY(threw);
        QVERIFY(!port.Open());
        // The device is free again: the next load opens it and gets the same handles.
        OpenLink(port);
        // Getting 8 again shows that closing released the old triggers despite the exception;
        // otherwise numbering would have gone on from 32.
        QCOMPARE(TimerTrigger, 8u);
        // Closed directly, because the folder still blocks the trace file that CloseLink writes.
        port.setOpen(false);
    }
};

// The guiless main supplies a QCoreApplication, which the timers and the application paths used
// above need.
QTEST_GUILESS_MAIN(LinkTest)
#include "tst_link.moc"
