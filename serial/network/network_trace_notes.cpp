/*
 * Builds the trace sentences from values the caller already holds. Small helpers turn protocol
 * codes into words, and the public functions put those words together and return a string without
 * keeping any state. The option and confirmation texts read what a TelnetCodec has gathered from
 * the bytes fed to it, so they describe the moment of the call and may say more when made again
 * later. Bytes sent by the server pass through a filter before they reach a sentence.
 */
#include "network_trace_notes.h"

#include <QStringList>

namespace tqx::network_notes {

namespace {

using namespace tqx::telnet;

QString optionName(quint8 option) {
    switch (option) {
    case kOptionBinary:
        return QStringLiteral("BINARY");
    case kOptionSuppressGoAhead:
        return QStringLiteral("SUPPRESS-GO-AHEAD");
    case kOptionComPort:
        return QStringLiteral("COM-PORT-OPTION");
    default:
        return QString::number(option);
    }
}

QString address(const QHostAddress& host, quint16 port) {
    QString text = host.toString();
    if (host.protocol() == QAbstractSocket::IPv6Protocol) {
        text = QStringLiteral("[%1]").arg(text);
    }
    return QStringLiteral("%1:%2").arg(text).arg(port);
}

QString parityName(quint8 value) {
    switch (value) {
    case 1:
        return QStringLiteral("no parity");
    case 2:
        return QStringLiteral("odd parity");
    case 3:
        return QStringLiteral("even parity");
    case 4:
        return QStringLiteral("mark parity");
    case 5:
        return QStringLiteral("space parity");
    default:
        return QStringLiteral("parity %1").arg(value);
    }
}

QString stopBitsName(quint8 value) {
    switch (value) {
    case 1:
        return QStringLiteral("1 stop bit");
    case 2:
        return QStringLiteral("2 stop bits");
    case 3:
        return QStringLiteral("1.5 stop bits");
    default:
        return QStringLiteral("stop size %1").arg(value);
    }
}

// The default branch stands for code 3, since noteControl() in the codec stores only 1 to 3 as
// outbound flow and settingsRequested() passes only 1 or 2.
QString outboundFlowName(quint8 value) {
    switch (value) {
    case kControlFlowNone:
        return QStringLiteral("no flow control");
    case kControlFlowXonXoff:
        return QStringLiteral("XON/XOFF");
    default:
        return QStringLiteral("hardware flow control");
    }
}

// Signatures are free text from the server: printable ASCII only, and not too much of it.
QString printable(const QByteArray& text) {
    QString out;
    for (char c : text.left(80)) {
        // Where char is signed, a byte such as 0xE9 would be negative; as quint8 it is 233, fails
        // the upper bound and becomes a question mark.
        const auto b = quint8(c);
        out += b >= 32 && b <= 126 ? QString(QChar(b)) : QStringLiteral("?");
    }
    return out;
}

} // namespace

QString connecting(const NetworkPortName& name) {
    // The three-argument arg() fills all places in one pass, so a percent sign in the name as
    // written is not taken for a placeholder.
    return QStringLiteral("%1: connecting to %2 (%3).")
        .arg(name.written, name.hostAndPort(),
             name.kind == NetworkPortName::Kind::Rfc2217
                 ? QStringLiteral("Telnet with RFC 2217 port control")
                 : QStringLiteral("raw TCP"));
}

QString connected(const QHostAddress& peer, quint16 peerPort, const QHostAddress& local,
                  quint16 localPort) {
    return QStringLiteral("Connected to %1 from %2.")
        .arg(address(peer, peerPort), address(local, localPort));
}

QString optionsAgreed(const TelnetCodec& codec) {
    QStringList ours;
    QStringList theirs;
    // COM-PORT-OPTION can appear only among ours: the codec answers a server's WILL for it with
    // DONT and leaves that side off.
    for (quint8 option : {kOptionBinary, kOptionSuppressGoAhead, kOptionComPort}) {
        if (codec.enabledByUs(option)) {
            ours << optionName(option);
        }
        if (codec.enabledByServer(option)) {
            theirs << optionName(option);
        }
    }
    const auto list = [](const QStringList& options) {
        return options.isEmpty() ? QStringLiteral("none") : options.join(QStringLiteral(", "));
    };
    QString text = QStringLiteral("Telnet options agreed: ours %1; the server's %2.")
                       .arg(list(ours), list(theirs));
    if (!codec.report().signature.isEmpty()) {
        // The signature is filled into a string of its own and then appended, so percent signs in
        // it never meet the placeholders of the first sentence.
        text +=
            QStringLiteral(" The server signs as \"%1\".").arg(printable(codec.report().signature));
    }
    return text;
}

QString settingsRequested(const LineSettings& settings) {
    // A rate of 0 means the line keeps the rate it has, so no number is claimed for it.
    const QString rate = settings.baud > 0 ? QStringLiteral("%1 bit/s").arg(settings.baud)
                                           : QStringLiteral("the rate the line has");
    return QStringLiteral("Asked for %1, 8 data bits, no parity, 1 stop bit, %2, DTR and RTS "
                          "on, and both directions purged.")
        .arg(rate,
             outboundFlowName(settings.xonXoffOutput ? kControlFlowXonXoff : kControlFlowNone));
}

// Each field is named only if the server has answered for it, in a fixed order whatever order the
// answers came in. With baud 115200, data size 8, parity 1 and stop size 1 the text reads "The
// server confirmed: 115200 bit/s, 8 data bits, no parity, 1 stop bit."
QString settingsConfirmed(const ComPortReport& report) {
    QStringList parts;
    if (report.baud) {
        parts << QStringLiteral("%1 bit/s").arg(*report.baud);
    }
    if (report.dataSize) {
        parts << QStringLiteral("%1 data bits").arg(*report.dataSize);
    }
    if (report.parity) {
        parts << parityName(*report.parity);
    }
    if (report.stopSize) {
        parts << stopBitsName(*report.stopSize);
    }
    if (report.outboundFlow) {
        parts << outboundFlowName(*report.outboundFlow);
    }
    if (report.dtr) {
        // The codec stores only 8 or 9 here, so anything but the on value means off; RTS and break
        // work the same way with their own pairs.
        parts << (*report.dtr == kControlDtrOn ? QStringLiteral("DTR on")
                                               : QStringLiteral("DTR off"));
    }
    if (report.rts) {
        parts << (*report.rts == kControlRtsOn ? QStringLiteral("RTS on")
                                               : QStringLiteral("RTS off"));
    }
    if (report.breakState) {
        parts << (*report.breakState == kControlBreakOn ? QStringLiteral("break on")
                                                        : QStringLiteral("break off"));
    }
    if (parts.isEmpty()) {
        return {};
    }
    return QStringLiteral("The server confirmed: %1.").arg(parts.join(QStringLiteral(", ")));
}

} // namespace tqx::network_notes
