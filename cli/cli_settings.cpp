#include "cli_settings.h"

#include "loader_settings.h"

namespace tqx::cli {

QString chosenSettingsPath(const CliOptions& options) {
    return options.settingsPath.isEmpty() ? settingsFilePath() : options.settingsPath;
}

void applySettings(const CliOptions& options, const SettingsStore& store) {
    // 1. defaults, 2. the settings file (each key falls back to its default)
    PortNumber = store.readInteger("Settings", "Port", kDefaultPortNumber);
    BaudRate = store.readInteger("Settings", "BaudRate", kDefaultBaudRate);
    FirmwareFileName = store.readText("Settings", "Filename", kDefaultFirmwareFileName);
    // 3. the command line
    if (options.port) {
        PortNumber = *options.port;
    }
    if (options.baud) {
        BaudRate = *options.baud;
    }
    if (options.firmware) {
        FirmwareFileName = *options.firmware;
    }
}

} // namespace tqx::cli
