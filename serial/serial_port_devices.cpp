// TSerialPort: which device an opening uses, and the ports offered to choose from.
#include "network/network_port_name.h"
#include "serial_port_private.h"

#include <QFileInfo>
#include <QSerialPortInfo>

namespace tqx {

// Decides which device an opening uses and lists the ports a person may choose from. A device path
// wins over the port number, and the chooser is asked only when the number is 0 and prompting is
// on. Numbers, whether set or chosen, become devices through deviceForPort(), which the listing
// uses as well, so a listed entry and its opening follow the same mapping.
QString TSerialPort::Private::resolveDevice() {
    if (!devicePath.isEmpty()) {
        return devicePath;
    }
    quint16 number = comNumber;
    if (number == 0 && promptForPort) {
        std::optional<QString> chosen;
        if (portPrompt) {
            chosen = portPrompt(q->availablePorts());
        }
        if (!chosen) {
            throw SerialError(
                SerialError::Kind::NoPortSelected,
                QStringLiteral("The ComNumber property of the serial port has not been set"));
        }
        // Drops the three letters of the prefix: "COM12" leaves "12", which becomes 12. An empty
        // text leaves no digits and ends in the Conversion error below.
        const QString digits = chosen->mid(3);
        bool ok = false;
        const int value = digits.toInt(&ok, 10);
        if (!ok) {
            throw SerialError(SerialError::Kind::Conversion,
                              QStringLiteral("'%1' is not a valid integer value").arg(digits));
        }
        number = quint16(value); // this opening only; ComNumber keeps 0
    }
    // Reached with 0 when no number is set and prompting is off, or when the chosen text was
    // "COM0".
    if (number == 0) {
        throw SerialError(SerialError::Kind::BadId,
                          QStringLiteral("Specified comport doesn't exist"));
    }
    return q->deviceForPort(number);
}

QString TSerialPort::deviceForPort(quint16 number) const {
    return d->resolver ? d->resolver(number) : defaultDeviceForPort(number);
}

QList<PortCandidate> TSerialPort::availablePorts() const {
    const QList<QSerialPortInfo> infos = QSerialPortInfo::availablePorts();
    QList<PortCandidate> result;
    for (int n = 1; n <= kPortsToList; ++n) {
        const QString device = deviceForPort(quint16(n));
        // An empty name from the resolver means the number has no device, so it is left out of the
        // list.
        if (device.isEmpty()) {
            continue;
        }
        PortCandidate c;
        c.number = quint16(n);
        c.name = QStringLiteral("COM%1").arg(n);
        c.device = device;
        if (isNetworkPortName(device)) {
            // Listing must not connect: that would take the port from whoever holds it.
            c.description = QStringLiteral("network port, not probed");
            result.append(c);
            continue;
        }
        const DeviceProbe probe = probeDevice(device);
        if (probe == DeviceProbe::Absent) {
            continue;
        }
        c.busy = probe == DeviceProbe::Busy;
        // Both sides are resolved through symbolic links, so a device mapped by an alias still
        // finds the description listed under its real path.
        const QString canonical = QFileInfo(device).canonicalFilePath();
        for (const QSerialPortInfo& info : infos) {
            if (QFileInfo(info.systemLocation()).canonicalFilePath() == canonical) {
                c.description = info.description();
                break;
            }
        }
        result.append(c);
    }
    return result;
}

} // namespace tqx
