/*
 * Takes a network port's written name apart into scheme, host and port number by looking at the
 * text alone: nothing is resolved or connected. The parser refuses control characters first, then
 * reads the scheme, the host (bracketed or plain) and the port, and stops at the first part that
 * fails, with a message for the caller. Only a name that passes every step yields a result, so a
 * returned host and port have both been checked.
 */
#include "network_port_name.h"

#include <QRegularExpression>
#include <arpa/inet.h>

namespace tqx {

namespace {

const QLatin1String kRfc2217Scheme("rfc2217://");
const QLatin1String kSocketScheme("socket://");

// An IPv6 address as written between brackets, with a zone after "%" allowed (fe80::1%eth0).
// Checked here without Qt Network, which only the network backend's module loads.
bool validIpv6Address(const QString& text) {
    // No "%" gives -1 and is fine; at the start it would leave no address, at the end no zone. The
    // zone's own text is not checked further.
    const qsizetype zone = text.indexOf(QLatin1Char('%'));
    if (zone == 0 || zone == text.size() - 1) {
        return false;
    }
    const QByteArray address = text.left(zone < 0 ? text.size() : zone).toLatin1();
    unsigned char bytes[16];
    // inet_pton stops at a NUL, so one inside the text must be refused first or the rest would go
    // unread.
    return !address.contains('\0') && inet_pton(AF_INET6, address.constData(), bytes) == 1;
}

bool validHostName(const QString& host) {
    // Letters, digits, hyphens and dots (RFC 1123 labels); an underscore is tolerated, as
    // resolvers do. Nothing that could be read as another syntax (spaces, @, /, ?).
    static const QRegularExpression label(
        QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9_][A-Za-z0-9_-]{0,62}")));
    if (host.isEmpty() || host.size() > 253) {
        return false;
    }
    // One trailing dot is dropped, so "host." passes, while "a..b" leaves an empty label, which
    // the pattern refuses. An IPv4 address passes here as labels of digits.
    const QStringList labels =
        host.endsWith(QLatin1Char('.')) ? host.chopped(1).split('.') : host.split('.');
    for (const QString& part : labels) {
        if (!label.match(part).hasMatch() || part.endsWith(QLatin1Char('-'))) {
            return false;
        }
    }
    return true;
}

bool isControl(QChar c) {
    // The two separators are not in the control category but also break a line, so they are named
    // apart.
    return c.category() == QChar::Other_Control || c == QChar::LineSeparator ||
           c == QChar::ParagraphSeparator;
}

// At least two digits: a newline becomes \x0A, the line separator \x2028.
QString escaped(QChar c) {
    return QStringLiteral("\\x") +
           QString::number(c.unicode(), 16).toUpper().rightJustified(2, u'0');
}

} // namespace

QString printablePortName(const QString& name) {
    QString shown;
    for (const QChar c : name) {
        shown += isControl(c) ? escaped(c) : QString(c);
    }
    return shown;
}

QString NetworkPortName::hostAndPort() const {
    // A parsed host holds a colon only when it is an IPv6 address, so "::1" with 4001 gives
    // "[::1]:4001".
    const QString shownHost =
        host.contains(QLatin1Char(':')) ? QStringLiteral("[%1]").arg(host) : host;
    return QStringLiteral("%1:%2").arg(shownHost).arg(port);
}

bool isNetworkPortName(const QString& name) {
    return name.startsWith(kRfc2217Scheme, Qt::CaseInsensitive) ||
           name.startsWith(kSocketScheme, Qt::CaseInsensitive);
}

std::optional<NetworkPortName> parseNetworkPortName(const QString& name, QString* error) {
    // Returns the empty result, so each check can leave with one statement. The name and reason go
    // in through a single arg() call, so a "%2" inside the name is not taken for a placeholder.
    const auto fail = [&](const QString& why) -> std::optional<NetworkPortName> {
        if (error != nullptr) {
            *error = QStringLiteral("The port name \"%1\" is not valid: %2. Write "
                                    "rfc2217://HOST:PORT or socket://HOST:PORT, where HOST is "
                                    "a host name, an IPv4 address or an IPv6 address in "
                                    "brackets, e.g. rfc2217://192.168.1.20:4001.")
                         .arg(printablePortName(name), why);
        }
        return std::nullopt;
    };
    // Checked as a whole: a control character anywhere (a newline pasted with the name) would
    // make it another name than the one shown.
    for (const QChar c : name) {
        if (isControl(c)) {
            return fail(QStringLiteral("it holds a control character (%1)").arg(escaped(c)));
        }
    }
    NetworkPortName result;
    result.written = name;
    QString rest;
    if (name.startsWith(kRfc2217Scheme, Qt::CaseInsensitive)) {
        result.kind = NetworkPortName::Kind::Rfc2217;
        rest = name.mid(kRfc2217Scheme.size());
    } else if (name.startsWith(kSocketScheme, Qt::CaseInsensitive)) {
        result.kind = NetworkPortName::Kind::RawSocket;
        rest = name.mid(kSocketScheme.size());
    } else {
        return fail(QStringLiteral("it names no network port"));
    }

    QString hostText;
    QString portText;
    if (rest.startsWith(QLatin1Char('['))) {
        const qsizetype close = rest.indexOf(QLatin1Char(']'));
        if (close < 0) {
            return fail(QStringLiteral("the IPv6 address has no closing bracket"));
        }
        // For "[fe80::1%eth0]:4001" the closing bracket is at 13, so the host is the 12 characters
        // from 1 and the port starts at 15.
        hostText = rest.mid(1, close - 1);
        if (!validIpv6Address(hostText)) {
            return fail(QStringLiteral("\"%1\" is not an IPv6 address").arg(hostText));
        }
        // mid() past the end gives an empty string, so "[::1]" alone fails here too.
        if (rest.mid(close + 1, 1) != QLatin1String(":")) {
            return fail(QStringLiteral("the port number is missing after the address"));
        }
        portText = rest.mid(close + 2);
    } else {
        // Split at the last colon: "::1:4001" leaves "::1" as host, which the colon check below
        // answers with the advice about brackets before the host name check can give a vaguer
        // reason.
        const qsizetype colon = rest.lastIndexOf(QLatin1Char(':'));
        if (colon < 0) {
            return fail(QStringLiteral("the port number is missing"));
        }
        hostText = rest.left(colon);
        portText = rest.mid(colon + 1);
        if (hostText.contains(QLatin1Char(':'))) {
            return fail(QStringLiteral("an IPv6 address must be written in brackets"));
        }
        if (!validHostName(hostText)) {
            return fail(hostText.isEmpty()
                            ? QStringLiteral("the host is missing")
                            : QStringLiteral("\"%1\" is not a host name or address").arg(hostText));
        }
    }
    static const QRegularExpression digits(
        QRegularExpression::anchoredPattern(QStringLiteral("[0-9]{1,5}")));
    // The pattern keeps out signs and spaces, and five digits always fit an int; anything else
    // becomes -1 and fails the range check. Leading zeros are accepted: "00080" is port 80.
    const int port = digits.match(portText).hasMatch() ? portText.toInt() : -1;
    if (port < 1 || port > 65535) {
        return fail(portText.isEmpty()
                        ? QStringLiteral("the port number is missing")
                        : QStringLiteral("\"%1\" is not a port number (1 to 65535)").arg(portText));
    }
    result.host = hostText;
    // The range check above makes this narrowing lossless.
    result.port = quint16(port);
    return result;
}

} // namespace tqx
