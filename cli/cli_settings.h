// What a command-line load uses, in one place: built-in defaults, then the settings file,
// then the command line. The settings file is only read here, never written.
#pragma once

#include "cli_options.h"
#include "settings_store.h"

#include <QString>

namespace tqx::cli {

// The settings file a run reads: --settings, else TQXLoad.ini beside the program.
QString chosenSettingsPath(const CliOptions& options);

// Fills tqx::PortNumber, tqx::BaudRate and tqx::FirmwareFileName:
// defaults < settings file < options.
void applySettings(const CliOptions& options, const SettingsStore& store);

} // namespace tqx::cli
