/*
 * Finds the device for a COM number: a [Ports] entry wins, else the platform default.
 */
#include "settings/port_map.h"

#include "serial_backend.h"
#include "settings/loader_settings.h"
#include "settings/settings_store.h"

#include <QFile>

namespace tqx {

QString deviceForPort(quint16 comNumber) {
    return deviceForPort(loaderSettingsStore(), comNumber);
}

QString deviceForPort(const SettingsStore& store, quint16 comNumber) {
    // Port 0 yields an empty name before the store is read.
    if (comNumber == 0) {
        return {};
    }
    const QByteArray named = store.readText("Ports", "COM" + QByteArray::number(comNumber), {});
    // An entry without a value counts as absent.
    if (!named.isEmpty()) {
        return QFile::decodeName(named);
    }
    return defaultDeviceForPort(comNumber);
}

} // namespace tqx
