// What the system knows about the USB adapter behind a serial device: vendor and product ids,
// serial number, manufacturer and description. A stable link (/dev/serial/by-id/...) is
// followed to the device it names. Nothing for a device that is not on USB (a built-in UART,
// a pseudo-terminal, a network port) or that is not there.
#pragma once

#include <QString>
#include <optional>

namespace tqx {

struct UsbIdentity {
    quint16 vendorId = 0;
    quint16 productId = 0;
    QString serialNumber;
    QString manufacturer;
    QString description;
};

std::optional<UsbIdentity> usbIdentityOf(const QString& device);

} // namespace tqx
