// The Telnet / COM port control codec and the network port names, as pure functions: the
// byte sequences a server sends, in awkward pieces, and what must come out.
#include "network/network_port_name.h"
#include "network/telnet_codec.h"

#include <QTest>

using namespace tqx;
using namespace tqx::telnet;

namespace {

// Takes ints so that characters, Telnet constants and values up to 255 can be mixed in one list.
// Zero bytes are kept, where a plain string literal would end at the first one.
QByteArray bytes(std::initializer_list<int> values) {
    QByteArray out;
    for (int v : values) {
        out.append(char(v));
    }
    return out;
}

} // namespace

// Drives a fresh TelnetCodec in each codec test, with no socket involved. openingRequests()
// records which options our side has asked for, and that decides whether a later answer needs a
// reply. feed() takes bytes as they arrive, returns the payload and adds any replies to its second
// argument; the codec itself carries unfinished sequences from one call to the next. The port name
// tests at the end are separate and need no codec.
class TstNetworkProtocol : public QObject {
    Q_OBJECT

private slots:
    void serverBytes_data() {
        QTest::addColumn<bool>("opened");              // our opening requests went out first
        QTest::addColumn<QList<QByteArray>>("chunks"); // as they arrive from the server
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QByteArray>("replies");

        QTest::newRow("doubled IAC is one data byte")
            << true << QList<QByteArray>{bytes({'a', IAC, IAC, 'b'})} << bytes({'a', 255, 'b'})
            << QByteArray();
        // The first read ends in a lone IAC, which may start a command or be half of a data byte.
        // The codec has to hold it until the next read decides.
        QTest::newRow("doubled IAC split between reads")
            << true << QList<QByteArray>{bytes({'a', IAC}), bytes({IAC, 'b'})}
            << bytes({'a', 255, 'b'}) << QByteArray();
        // Each part of the command arrives in a different read, and the 'y' behind the option
        // number is payload again.
        QTest::newRow("command split between reads")
            << true << QList<QByteArray>{bytes({'x', IAC}), bytes({DO}), bytes({24, 'y'})}
            << QByteArray("xy") << bytes({IAC, WONT, 24});
        // The rate bytes 00 01 C2 00 (115200) are spread over two reads and the closing IAC SE
        // over two more; none of them may leak into the payload.
        QTest::newRow("subnegotiation split, payload around it")
            << true
            << QList<QByteArray>{bytes({'a', IAC, SB, 44, 101, 0x00}),
                                 bytes({0x01, 0xC2, 0x00, IAC}), bytes({SE, 'b'})}
            << QByteArray("ab") << QByteArray();
        // A DO asks our side to enable an option, so the refusal is WONT; for a WILL, as in the
        // next row, it is DONT.
        QTest::newRow("unknown DO refused") << true << QList<QByteArray>{bytes({IAC, DO, 31})}
                                            << QByteArray() << bytes({IAC, WONT, 31});
        QTest::newRow("unknown WILL refused (echo)")
            << true << QList<QByteArray>{bytes({IAC, WILL, 1})} << QByteArray()
            << bytes({IAC, DONT, 1});
        // These confirm what openingRequests() asked for. Answering a confirmation could set both
        // ends replying to each other without end.
        QTest::newRow("answers to our requests are not answered again")
            << true
            << QList<QByteArray>{bytes(
                   {IAC, DO, 0, IAC, WILL, 0, IAC, DO, 3, IAC, WILL, 3, IAC, DO, 44})}
            << QByteArray() << QByteArray();
        // Without opening requests, the first WILL changes the state and earns a DO. The repeat
        // changes nothing, so it gets no reply.
        QTest::newRow("unsolicited WILL BINARY accepted once")
            << false << QList<QByteArray>{bytes({IAC, WILL, 0}), bytes({IAC, WILL, 0})}
            << QByteArray() << bytes({IAC, DO, 0});
        // Outside binary mode Telnet sends a bare CR as CR NUL, so the NUL is dropped.
        QTest::newRow("CR NUL is a bare CR before binary")
            << false << QList<QByteArray>{bytes({'\r', 0, 'x'})} << QByteArray("\rx")
            << QByteArray();
        // The switch to binary applies from the very next byte, even within the same read, so this
        // NUL stays in the payload.
        QTest::newRow("NUL after CR is data in binary")
            << true << QList<QByteArray>{bytes({IAC, WILL, 0, '\r', 0, 'x'})}
            << bytes({'\r', 0, 'x'}) << QByteArray();
        // These commands have no option byte; taking one would swallow the 'b'.
        QTest::newRow("NOP and GA carry nothing")
            << true << QList<QByteArray>{bytes({'a', IAC, NOP, 'b', IAC, GA})} << QByteArray("ab")
            << QByteArray();
    }
    void serverBytes() {
        QFETCH(bool, opened);
        QFETCH(QList<QByteArray>, chunks);
        QFETCH(QByteArray, payload);
        QFETCH(QByteArray, replies);
        TelnetCodec codec;
        if (opened) {
            // The returned bytes are not needed here; the call matters for the requests it records
            // in the codec.
            codec.openingRequests();
        }
        QByteArray gotPayload;
        QByteArray gotReplies;
        for (const QByteArray& chunk : chunks) {
            // Replies gather over all chunks, so a reply sent twice would show in the comparison.
            gotPayload += codec.feed(chunk, gotReplies);
        }
        // Compared as hex so that a failure shows control bytes legibly.
        QCOMPARE(gotPayload.toHex(' '), payload.toHex(' '));
        QCOMPARE(gotReplies.toHex(' '), replies.toHex(' '));
    }

    void comPortReports() {
        TelnetCodec codec;
        codec.openingRequests();
        QByteArray replies;
        // The answer stays Pending until the server responds to option 44, so silence can be told
        // from a refusal.
        QCOMPARE(codec.comPortAnswer(), OptionAnswer::Pending);
        codec.feed(bytes({IAC, DO, 44}), replies);
        QCOMPARE(codec.comPortAnswer(), OptionAnswer::Accepted);
        // A rate with 0xFF in it arrives doubled inside the subnegotiation.
        codec.feed(bytes({IAC, SB, 44, 101, 0x00, 0x00, IAC, IAC, 0x10, IAC, SE}), replies);
        // The wire carries 00 00 FF FF 10; with the doubled byte undone, the big-endian value is
        // 0x0000FF10, or 65296.
        QCOMPARE(codec.report().baud.value_or(0), 0xFF10u);
        codec.feed(bytes({IAC, SB, 44, 100}) + "ser2net" + bytes({IAC, SE}), replies);
        QCOMPARE(codec.report().signature, QByteArray("ser2net"));
        // Two notifications in one read: 106 carries the line state and 107 the modem state, and
        // each must land in its own field.
        codec.feed(bytes({IAC, SB, 44, 106, 0x60, IAC, SE, IAC, SB, 44, 107, 0x30, IAC, SE}),
                   replies);
        QCOMPARE(codec.report().lineState.value_or(0), quint8(0x60));
        QCOMPARE(codec.report().modemState.value_or(0), quint8(0x30));
        QVERIFY(!codec.sendingSuspended());
        // The suspend notice (108) is cut between IAC and SE, so its end has to be recognised
        // across two reads. Notice 109 lifts the suspension again.
        codec.feed(bytes({IAC, SB, 44, 108, IAC}), replies);
        codec.feed(bytes({SE}), replies);
        QVERIFY(codec.sendingSuspended());
        codec.feed(bytes({IAC, SB, 44, 109, IAC, SE}), replies);
        QVERIFY(!codec.sendingSuspended());
        // SET-CONTROL answers: the latest of each kind is what the server confirmed.
        codec.feed(bytes({IAC, SB, 44, 105, 2, IAC, SE, IAC, SB, 44, 105, 9,  IAC, SE,
                          IAC, SB, 44, 105, 8, IAC, SE, IAC, SB, 44, 105, 11, IAC, SE}),
                   replies);
        // 5 and 6 both answer for the break state, so the later 6 replaces the 5, just as 8
        // replaced 9 for DTR above.
        codec.feed(bytes({IAC, SB, 44, 105, 5, IAC, SE, IAC, SB, 44, 105, 6, IAC, SE}), replies);
        QCOMPARE(codec.report().outboundFlow.value_or(0), quint8(kControlFlowXonXoff));
        QCOMPARE(codec.report().dtr.value_or(0), quint8(kControlDtrOn));
        QCOMPARE(codec.report().rts.value_or(0), quint8(kControlRtsOn));
        QCOMPARE(codec.report().breakState.value_or(0), quint8(kControlBreakOff));
        // No inbound flow answer was sent, so the field has to stay empty rather than show a
        // default.
        QVERIFY(!codec.report().inboundFlow.has_value());
        // Covers every feed in this test: neither the acceptance nor the reports call for a reply.
        QVERIFY(replies.isEmpty());
    }

    void comPortRefused() {
        TelnetCodec codec;
        codec.openingRequests();
        QByteArray replies;
        // DONT in answer to our own offer is final: it is recorded as a refusal and not answered.
        codec.feed(bytes({IAC, DONT, 44}), replies);
        QCOMPARE(codec.comPortAnswer(), OptionAnswer::Refused);
        QVERIFY(replies.isEmpty());
    }

    void payloadEncoding() {
        TelnetCodec codec;
        codec.openingRequests();
        const QByteArray line = bytes({'a', 255, '\r'});
        // Before binary is agreed, 255 is doubled and CR is followed by NUL, so three bytes become
        // five.
        QCOMPARE(codec.encodePayload(line).toHex(' '), bytes({'a', 255, 255, '\r', 0}).toHex(' '));
        QByteArray replies;
        codec.feed(bytes({IAC, DO, 0}), replies); // binary from our side from now on
        // Binary mode lifts only the CR rule. IAC still has to be doubled, or the server would
        // read it as the start of a command.
        QCOMPARE(codec.encodePayload(line).toHex(' '), bytes({'a', 255, 255, '\r'}).toHex(' '));
        // The value's FF is doubled inside the subnegotiation too, so four bytes travel as five.
        // The explicit length of 4 is needed because the literal begins with zero bytes.
        QCOMPARE(
            TelnetCodec::comPortCommand(kSetBaudRate, QByteArray("\x00\x00\xff\x10", 4)).toHex(' '),
            bytes({IAC, SB, 44, 1, 0, 0, 255, 255, 0x10, IAC, SE}).toHex(' '));
    }

    void portNames_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QString>("hostAndPort"); // or a piece of the error text
        QTest::newRow("rfc2217 IPv4")
            << "rfc2217://192.168.1.20:4001" << true << "192.168.1.20:4001";
        QTest::newRow("socket host name")
            << "socket://lab-rack3.example.com:7000" << true << "lab-rack3.example.com:7000";
        QTest::newRow("IPv6 in brackets") << "rfc2217://[::1]:2217" << true << "[::1]:2217";
        // The scheme is matched without regard to case.
        QTest::newRow("scheme in capitals") << "RFC2217://host:1" << true << "host:1";
        QTest::newRow("no port") << "rfc2217://host" << false << "port number is missing";
        // Zero and 65536 lie just outside the valid range of 1 to 65535.
        QTest::newRow("port zero") << "socket://host:0" << false << "not a port number";
        QTest::newRow("port too large") << "socket://host:65536" << false << "not a port number";
        // Without brackets, the colon before the port cannot be told from those inside the
        // address.
        QTest::newRow("IPv6 without brackets")
            << "rfc2217://::1:2217" << false << "must be written in brackets";
        QTest::newRow("bad IPv6") << "rfc2217://[zz::1]:2217" << false << "not an IPv6 address";
        QTest::newRow("no host") << "rfc2217://:4001" << false << "host is missing";
        QTest::newRow("user part")
            << "rfc2217://me@host:4001" << false << "not a host name or address";
        // Everything after the port's colon has to be a number, so a trailing path makes the port
        // invalid.
        QTest::newRow("path after port") << "socket://host:4001/x" << false << "not a port number";
        // Pasted with a line end, or with a tab inside: the whole name is checked, and the
        // message shows it on one line.
        QTest::newRow("trailing newline") << "rfc2217://127.0.0.1:7000\n"
                                          << false << "control character (\\x0A)";
        QTest::newRow("newline after the host")
            << "rfc2217://rack3\n:7000" << false << "control character (\\x0A)";
        QTest::newRow("tab in the port")
            << "socket://host:40\t01" << false << "control character (\\x09)";
        // Checks the displayed name rather than the reason: the carriage return must appear as the
        // four characters \x0D.
        QTest::newRow("carriage return")
            << "socket://host:4001\r" << false << "socket://host:4001\\x0D";
    }
    void portNames() {
        QFETCH(QString, name);
        QFETCH(bool, valid);
        QFETCH(QString, hostAndPort);
        // Holds for the malformed rows as well: this check only recognises a network name, and
        // parseNetworkPortName decides whether it is usable.
        QVERIFY(isNetworkPortName(name));
        QString error;
        const auto parsed = parseNetworkPortName(name, &error);
        QCOMPARE(parsed.has_value(), valid);
        if (valid) {
            QCOMPARE(parsed->hostAndPort(), hostAndPort);
            QCOMPARE(parsed->written, name);
        } else {
            QVERIFY2(error.contains(hostAndPort), qPrintable(error));
            // The error has to quote the name in its printable form, which lets the user find the
            // mistake without a raw line end or tab breaking up the message.
            QVERIFY2(error.contains(printablePortName(name)), qPrintable(error));
            QVERIFY2(!error.contains(u'\n') && !error.contains(u'\r') && !error.contains(u'\t'),
                     qPrintable(error));
        }
        // An ordinary device path must not be taken for a network port.
        QVERIFY(!isNetworkPortName(QStringLiteral("/dev/ttyUSB0")));
    }
};

QTEST_GUILESS_MAIN(TstNetworkProtocol)
#include "tst_network_protocol.moc"
