/*
 * Turns a COM number into a device path, with the settings file taking precedence over a computed
 * default.
 */
#include "port_map.h"

#include "loader_settings.h"
#include "settings_store.h"

#include <QFile>

namespace tqx {

QString deviceForPort(quint16 comNumber) {
    if (comNumber == 0) {
        return {};
    }
    const SettingsStore store(settingsFilePath());
    const QByteArray named = store.readText("Ports", "COM" + QByteArray::number(comNumber), {});
    if (!named.isEmpty()) {
        return QFile::decodeName(named);
    }
    // COM1 becomes /dev/ttyS0; zero has already returned, so the subtraction cannot go negative.
    return QStringLiteral("/dev/ttyS%1").arg(comNumber - 1);
}

} // namespace tqx
