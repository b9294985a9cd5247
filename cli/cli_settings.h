// What a command-line load uses, in one place: built-in defaults, then the settings file,
// then the command line. The settings file is only read here, never written.
#pragma once

#include "cli_options.h"
#include "settings/settings_store.h"

#include <QString>

namespace tqx::cli {

// The settings file a run reads: --settings, else the one in force for the window too.
QString chosenSettingsPath(const CliOptions& options);
// A store for it; without --settings, with the site-wide defaults as its fallback.
SettingsStore chosenSettingsStore(const CliOptions& options);

// Fills tqx::PortNumber, tqx::BaudRate and tqx::FirmwareFileName:
// defaults < settings file < options. A Port or BaudRate in the file that is not a whole
// number (and so means its default) is told on stderr, with the file, the key and the value.
void applySettings(const CliOptions& options, const SettingsStore& store);

// The version, then the settings file, the trace folder and the trusted key folder in force.
QString versionReport(const CliOptions& options);

} // namespace tqx::cli
