#include "usb_identity.h"

#include <QFileInfo>
#include <QSerialPortInfo>

namespace tqx {

std::optional<UsbIdentity> usbIdentityOf(const QString& device) {
    if (device.isEmpty() || !device.startsWith(QLatin1Char('/'))) {
        return std::nullopt; // a network port or no name at all
    }
    const QString canonical = QFileInfo(device).canonicalFilePath();
    if (canonical.isEmpty()) {
        return std::nullopt;
    }
#ifdef Q_OS_LINUX
    // Listing the ports walks every tty the system has, thousands of system calls: look only
    // when the device hangs below a USB controller (never a pseudo-terminal or built-in UART).
    const QString parent =
        QFileInfo(QStringLiteral("/sys/class/tty/%1/device").arg(QFileInfo(canonical).fileName()))
            .canonicalFilePath();
    if (!parent.contains(QLatin1String("/usb"))) {
        return std::nullopt;
    }
#endif
    for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts()) {
        if (QFileInfo(info.systemLocation()).canonicalFilePath() != canonical) {
            continue;
        }
        if (!info.hasVendorIdentifier() || !info.hasProductIdentifier()) {
            return std::nullopt;
        }
        return UsbIdentity{info.vendorIdentifier(), info.productIdentifier(), info.serialNumber(),
                           info.manufacturer(), info.description()};
    }
    return std::nullopt;
}

} // namespace tqx
