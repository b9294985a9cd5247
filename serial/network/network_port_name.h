// Names of network serial ports: "rfc2217://HOST:PORT" (Telnet with COM port control) and
// "socket://HOST:PORT" (raw TCP). HOST is a name, an IPv4 address or an IPv6 address in
// brackets. Accepted wherever a device path is: the command line, the [Ports] map, a slot.
//
// Contract: isNetworkPortName() only looks at the scheme, so a mistyped network name is still
// recognised as one and gets parseNetworkPortName()'s explanation instead of "no such file".
#pragma once

#include <QString>
#include <optional>

namespace tqx {

struct NetworkPortName {
    enum class Kind { Rfc2217, RawSocket };
    Kind kind = Kind::Rfc2217;
    QString host; // without brackets
    quint16 port = 0;
    QString written; // the name as the person wrote it, for messages and the trace

    // "HOST:PORT", with brackets around an IPv6 address.
    QString hostAndPort() const;
};

bool isNetworkPortName(const QString& name);

// The name on one line, as a message shows it: control characters as \xNN.
QString printablePortName(const QString& name);

// The parsed name, or nothing with *error saying what is wrong and how to write it.
std::optional<NetworkPortName> parseNetworkPortName(const QString& name, QString* error = nullptr);

} // namespace tqx
