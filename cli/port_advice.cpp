/*
 * Picks the advice that follows a failed load from its outcome and from whether the device is a
 * network port. One function decides if there is anything to add, and the helpers word it. An
 * empty string means no advice, which is the answer for outcomes other than a port error or a
 * time-out.
 */
#include "port_advice.h"

#include "network/network_port_name.h"

namespace tqx::cli {

namespace {

// A name that does not parse counts as not raw, so the texts below then use the telnet wording.
bool rawTcp(const QString& device) {
    const std::optional<NetworkPortName> name = parseNetworkPortName(device);
    return name && name->kind == NetworkPortName::Kind::RawSocket;
}

QString portAdvice(const QString& device) {
    if (!isNetworkPortName(device)) {
        return QStringLiteral("The device was %1. tqxload-cli --list-ports shows the serial "
                              "ports; name another with --device PATH or --port N.")
            .arg(device);
    }
    return QStringLiteral("The device was the network port %1. Check the address and port, "
                          "that ser2net (or the device server) runs there with a connection "
                          "on that port (accepter %2), and any firewall between; name another "
                          "with --device or --port N.")
        .arg(printablePortName(device),
             rawTcp(device) ? QStringLiteral("tcp") : QStringLiteral("telnet(rfc2217)"));
}

// A raw TCP port adds the --cr-start hint; otherwise %2 is filled with an empty string.
QString networkTimeoutAdvice(const QString& device) {
    return QStringLiteral("Nothing came back through the network port %1. Check that the "
                          "device is on and that ser2net's connection on that port names the "
                          "device's serial port with the right line settings%2.")
        .arg(printablePortName(device),
             rawTcp(device) ? QStringLiteral("; a raw TCP port can only wake the device with a "
                                             "carriage return (--cr-start)")
                            : QString());
}

} // namespace

QString adviceAfter(const LoadResult& result, const QString& device) {
    const bool network = isNetworkPortName(device);
    switch (result.outcome) {
    // The || binds tighter than the ?:, so a network port gets advice on any port error, a local
    // one only with an exception message.
    case LoadOutcome::PortError:
        // A lost local device has said all there is; a failed opening or a lost connection not.
        return network || !result.exceptionMessage.isEmpty() ? portAdvice(device) : QString();
    case LoadOutcome::TimedOut:
        return network ? networkTimeoutAdvice(device) : QString();
    default:
        return {};
    }
}

} // namespace tqx::cli
