// TSerialPort on network ports, through a real ser2net in front of a pseudo-terminal: payload
// crosses intact both ways (IAC and CR NUL included), and pending output keeps its meaning
// where the driver's queue is invisible.
#include "pty_peer.h"
#include "ser2net_process.h"
#include "serial_port.h"

#include <QElapsedTimer>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <vector>

using namespace tqx;

namespace {

// Every byte value but XON and XOFF (flow control on this line), then IAC pairs and CR NUL.
QByteArray awkwardBytes() {
    QByteArray data;
    for (int v = 0; v < 256; ++v) {
        if (v != 17 && v != 19) {
            data.append(char(v));
        }
    }
    data.append("\xff\xff\r\0\r\n\xff", 7);
    return data;
}

// A pty master reports POLLHUP while nobody has the slave open.
bool waitUntilOpenedByPeer(const PtyPeer& device) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 5000) {
        pollfd p{device.masterFd(), POLLIN, 0};
        if (::poll(&p, 1, 0) >= 0 && (p.revents & POLLHUP) == 0) {
            QTest::qWait(100); // let ser2net finish setting the line up
            return true;
        }
        QTest::qWait(10);
    }
    return false;
}

} // namespace

class TstNetworkPort : public QObject {
    Q_OBJECT

private slots:
    void init() {
        QVERIFY2(Ser2netProcess::available(), "ser2net is not installed: run scripts/setup");
    }

    void payloadCrossesIntact_data() {
        QTest::addColumn<bool>("rfc2217");
        QTest::newRow("rfc2217") << true;
        QTest::newRow("socket") << false;
    }
    void payloadCrossesIntact() {
        QFETCH(bool, rfc2217);
        const auto mode = rfc2217 ? Ser2netProcess::Mode::Rfc2217 : Ser2netProcess::Mode::Raw;
        PtyPeer device;
        QVERIFY(device.isValid());
        Ser2netProcess ser2net;
        QVERIFY2(ser2net.start(device.slavePath(), 115200, mode), qPrintable(ser2net.errorText()));

        TSerialPort port;
        port.setDevicePath(ser2net.url());
        port.setBaud(115200);
        port.setSWFlowOptions(swfBoth);
        QByteArray received;
        connect(&port, &TSerialPort::bytesReceived, this,
                [&received](const QByteArray& batch) { received += batch; });
        port.setOpen(true);
        QCOMPARE(port.openedDevice(), ser2net.url());

        // A raw port is open once connected, and ser2net may not have opened the device yet:
        // bytes written before then are lost with no one to blame.
        QVERIFY(waitUntilOpenedByPeer(device));
        const QByteArray data = awkwardBytes();
        QVERIFY(device.write(data));
        QTRY_COMPARE_WITH_TIMEOUT(received.toHex(' '), data.toHex(' '), 5000);

        port.SendText(data);
        QByteArray atDevice;
        QElapsedTimer clock;
        clock.start();
        while (atDevice.size() < data.size() && clock.elapsed() < 5000) {
            QTest::qWait(20); // the port sends from the event loop
            atDevice += device.read(1);
        }
        QCOMPARE(atDevice.toHex(' '), data.toHex(' '));
        port.setOpen(false);
    }

    // The driver tells nothing (a pty reports 0, a socket only its own buffer): the count must
    // still say what the line cannot have sent yet, and a wait for it must last as long as
    // the line needs.
    void pendingFollowsTheLineRate_data() {
        QTest::addColumn<bool>("network");
        QTest::newRow("pseudo-terminal") << false;
        QTest::newRow("rfc2217") << true;
    }
    void pendingFollowsTheLineRate() {
        QFETCH(bool, network);
        PtyPeer device;
        QVERIFY(device.isValid());
        Ser2netProcess ser2net;
        TSerialPort port;
        port.setBaud(9600);
        port.setSWFlowOptions(swfBoth);
        if (network) {
            QVERIFY2(ser2net.start(device.slavePath(), 9600, Ser2netProcess::Mode::Rfc2217),
                     qPrintable(ser2net.errorText()));
            port.setDevicePath(ser2net.url());
        } else {
            port.setDevicePath(device.slavePath());
        }
        port.setOpen(true);
        const QByteArray block(960, 'x'); // one second at 9600 bit/s
        QElapsedTimer clock;
        clock.start();
        port.SendText(block);
        QVERIFY2(port.PendingOutputCount() >= 900,
                 qPrintable(QString::number(port.PendingOutputCount())));
        port.WaitForPendingAtMost(480, 5000);
        QVERIFY(port.PendingOutputCount() <= 480);
        QVERIFY2(clock.elapsed() >= 450, qPrintable(QString::number(clock.elapsed())));
        port.WaitForPendingAtMost(0, 5000);
        QCOMPARE(port.PendingOutputCount(), 0);
        QVERIFY2(clock.elapsed() >= 950, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(device.read(3000, block.size()).size(), block.size());
        port.setOpen(false);
    }

    // Servers that accept the connection but will not do RFC 2217: a clear refusal at once,
    // silence after the 5 s every connection is given.
    void serverWithoutPortControl_data() {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("minMs");
        QTest::newRow("refuses the option")
            << QByteArray("\xff\xfe\x2c", 3) << "does not offer RFC 2217" << 0;
        QTest::newRow("says nothing") << QByteArray() << "no RFC 2217 answer within 5 s" << 4900;
    }
    void serverWithoutPortControl() {
        QFETCH(QByteArray, answer);
        QFETCH(QString, message);
        QFETCH(int, minMs);
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost));
        std::unique_ptr<QTcpSocket> peer;
        connect(&server, &QTcpServer::newConnection, this, [&] {
            peer.reset(server.nextPendingConnection());
            if (!answer.isEmpty()) {
                peer->write(answer);
            }
        });
        TSerialPort port;
        const QString url = QStringLiteral("rfc2217://127.0.0.1:%1").arg(server.serverPort());
        port.setDevicePath(url);
        QElapsedTimer clock;
        clock.start();
        try {
            port.setOpen(true);
            QFAIL("opened a port without port control");
        } catch (const SerialError& e) {
            QVERIFY2(e.message().contains(message), qPrintable(e.message()));
            QVERIFY2(e.message().contains(url) && e.message().contains("socket://"),
                     qPrintable(e.message()));
        }
        QVERIFY(!port.Open());
        QVERIFY2(clock.elapsed() >= minMs && clock.elapsed() < minMs + 3000,
                 qPrintable(QString::number(clock.elapsed())));
    }

    // A listener whose queue is full drops further connection requests unanswered, as a
    // host behind a firewall does.
    void noAnswerWithinFiveSeconds() {
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        QVERIFY(listener >= 0);
        const auto closeListener = qScopeGuard([listener] { ::close(listener); });
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        QVERIFY(::bind(listener, reinterpret_cast<sockaddr*>(&address), length) == 0);
        QVERIFY(::listen(listener, 0) == 0);
        QVERIFY(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0);
        const quint16 tcpPort = ntohs(address.sin_port);
        // Fill the queue (never accepted).
        std::vector<QTcpSocket*> fillers;
        const auto dropFillers = qScopeGuard([&fillers] { qDeleteAll(fillers); });
        for (int i = 0; i < 2; ++i) {
            fillers.push_back(new QTcpSocket);
            fillers.back()->connectToHost(QHostAddress::LocalHost, tcpPort);
            fillers.back()->waitForConnected(1000);
        }

        TSerialPort port;
        const QString url = QStringLiteral("rfc2217://127.0.0.1:%1").arg(tcpPort);
        port.setDevicePath(url);
        QElapsedTimer clock;
        clock.start();
        try {
            port.setOpen(true);
            QFAIL("opened a port that never answered");
        } catch (const SerialError& e) {
            QVERIFY2(e.message().contains(
                         QStringLiteral("127.0.0.1:%1 did not answer within 5 s").arg(tcpPort)),
                     qPrintable(e.message()));
        }
        QVERIFY(!port.Open());
        QVERIFY2(clock.elapsed() >= 4900 && clock.elapsed() < 8000,
                 qPrintable(QString::number(clock.elapsed())));
    }

    void lostConnectionIsALostDevice() {
        PtyPeer device;
        QVERIFY(device.isValid());
        Ser2netProcess ser2net;
        QVERIFY2(ser2net.start(device.slavePath(), 115200, Ser2netProcess::Mode::Rfc2217),
                 qPrintable(ser2net.errorText()));
        TSerialPort port;
        port.setDevicePath(ser2net.url());
        port.setBaud(115200);
        port.setOpen(true);
        QSignalSpy lost(&port, &TSerialPort::deviceLost);
        ser2net.stop();
        QTRY_COMPARE_WITH_TIMEOUT(lost.size(), 1, 5000);
        QVERIFY(port.DeviceLost());
        QVERIFY2(lost.first().first().toString().contains(ser2net.url()),
                 qPrintable(lost.first().first().toString()));
        QCOMPARE(port.PendingOutputCount(), 0);
        // Nothing is dropped silently: a send after the loss is an error.
        QVERIFY_THROWS_EXCEPTION(SerialError, port.SendText("dropped"));
        port.setOpen(false);
    }
};

QTEST_GUILESS_MAIN(TstNetworkPort)
#include "tst_network_port.moc"
