/*
 * Fills three process-wide settings from a file beside the executable and writes them back under
 * the same section and keys.
 */
#include "loader_settings.h"

#include "executable_path.h"
#include "settings_store.h"

namespace tqx {

qint32 PortNumber = 0;
qint32 BaudRate = 0;
QByteArray FirmwareFileName;

namespace {
constexpr char kSection[] = "Settings";
} // namespace

QString settingsFilePath() {
    const QString program = executableFilePath();
    // The + 1 keeps the slash, so "/opt/tqx/load" gives "/opt/tqx/TQXLoad.ini"; with no slash, -1
    // + 1 keeps nothing and the bare file name remains.
    return program.left(program.lastIndexOf(QLatin1Char('/')) + 1) + QStringLiteral("TQXLoad.ini");
}

void ReadSettings() {
    const SettingsStore store(settingsFilePath());
    PortNumber = store.readInteger(kSection, "Port", kDefaultPortNumber);
    BaudRate = store.readInteger(kSection, "BaudRate", kDefaultBaudRate);
    FirmwareFileName = store.readText(kSection, "Filename", kDefaultFirmwareFileName);
}

void WriteSettings() {
    // One key per update, in this order; the first failure stops the rest.
    SettingsStore store(settingsFilePath());
    store.writeInteger(kSection, "Port", PortNumber);
    store.writeInteger(kSection, "BaudRate", BaudRate);
    store.writeText(kSection, "Filename", FirmwareFileName);
}

} // namespace tqx
