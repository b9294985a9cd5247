/*
 * Works out which settings a run uses and reports the places in force. The path and the store are
 * chosen by the same test on --settings, so the file that versionReport() names is the one
 * applySettings() is meant to read. applySettings() leaves its result in the shared PortNumber,
 * BaudRate and FirmwareFileName, so it has to run before code that reads those.
 */
#include "cli_settings.h"

#include "firmware/trusted_keys.h"
#include "settings/file_locations.h"
#include "settings/loader_settings.h"

#include <QFileInfo>
#include <cstdio>

namespace tqx::cli {

QString chosenSettingsPath(const CliOptions& options) {
    return options.settingsPath.isEmpty() ? settingsFilePath() : options.settingsPath;
}

// Has to follow the same rule as chosenSettingsPath(). A file named with --settings gets a plain
// store, without the site-wide fallback.
SettingsStore chosenSettingsStore(const CliOptions& options) {
    return options.settingsPath.isEmpty() ? loaderSettingsStore()
                                          : SettingsStore(options.settingsPath);
}

void applySettings(const CliOptions& options, const SettingsStore& store) {
    // 1. defaults, 2. the settings file (each key falls back to its default)
    readSettingsFrom(store);
    // A value that silently became its default could send firmware to the wrong unit.
    for (const QString& warning : integerSettingWarnings(store)) {
        std::fprintf(stderr, "%s\n", warning.toLocal8Bit().constData());
    }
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

QString versionReport(const CliOptions& options) {
    const FileLocations& where = fileLocations();
    const QString settings = chosenSettingsPath(options);
    QString report = versionText();
    report +=
        QStringLiteral("Settings file: %1%2\n")
            .arg(settings, QFileInfo::exists(settings) ? QString() : QStringLiteral(" (none yet)"));
    // Shown just when the site file really stands in: no --settings, no settings file of the
    // user's own, and a site file that exists.
    if (options.settingsPath.isEmpty() && !where.siteSettingsFile.isEmpty() &&
        !QFileInfo::exists(settings) && QFileInfo::exists(where.siteSettingsFile)) {
        report += QStringLiteral("Site defaults: %1\n").arg(where.siteSettingsFile);
    }
    report += QStringLiteral("Trace folder: %1\n")
                  .arg(options.tracePath.isEmpty() ? where.traceFolder
                                                   : QFileInfo(options.tracePath).absolutePath());
    // The empty list means that keys named with --trusted-key are not part of this report. An
    // error is told before a notice, and the key ids come last.
    const TrustedKeysLoad keys = loadTrustedKeys({}, where.siteTrustedKeysFolder);
    report +=
        QStringLiteral("Trusted key folder: %1%2\n")
            .arg(where.siteTrustedKeysFolder,
                 !keys.error.isEmpty()    ? QStringLiteral(" (unusable: %1)").arg(keys.error)
                 : !keys.notice.isEmpty() ? QStringLiteral(" (holds no *.pub key: no "
                                                           "signature is asked for)")
                 : keys.keys.isEmpty()    ? QString()
                                          : QStringLiteral(" (keys %1)").arg(keys.keys.idList()));
    return report;
}

} // namespace tqx::cli
