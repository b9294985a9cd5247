#include "settings/loader_settings.h"

#include "settings/file_locations.h"

namespace tqx {

qint32 PortNumber = 0;
qint32 BaudRate = 0;
QByteArray FirmwareFileName;

namespace {
constexpr char kSection[] = "Settings";
constexpr qint32 kHighestPortNumber = 65535;
} // namespace

QString settingsFilePath() {
    return fileLocations().settingsFile;
}

SettingsStore loaderSettingsStore() {
    return SettingsStore(fileLocations().settingsFile, fileLocations().siteSettingsFile);
}

void readSettingsFrom(const SettingsStore& store) {
    PortNumber = store.readInteger(kSection, "Port", kDefaultPortNumber);
    if (PortNumber < 0 || PortNumber > kHighestPortNumber) {
        PortNumber = 0; // a number no port has: the person is asked to choose one
    }
    BaudRate = store.readInteger(kSection, "BaudRate", kDefaultBaudRate);
    FirmwareFileName = store.readText(kSection, "Filename", kDefaultFirmwareFileName);
}

QString unreadableSettingsMessage(const SettingsStore& store) {
    const std::optional<SettingsReadProblem> problem = store.readProblem();
    if (!problem) {
        return {};
    }
    return QStringLiteral("The settings file %1 cannot be read (%2); the defaults are used.")
        .arg(problem->path, problem->reason);
}

void ReadSettings() {
    readSettingsFrom(loaderSettingsStore());
}

void WriteSettings() {
    const FileLocations& where = fileLocations();
    if (where.layout == FileLayout::Installed) {
        // Failing here leaves the save to report the folder it could not write to.
        makePrivateFolder(where.settingsFile.left(where.settingsFile.lastIndexOf(u'/')));
    }
    // All three keys in one save, so that a crash never leaves old and new ones mixed.
    SettingsStore store = loaderSettingsStore();
    store.writeEntries(kSection, {{"Port", QByteArray::number(PortNumber)},
                                  {"BaudRate", QByteArray::number(BaudRate)},
                                  {"Filename", FirmwareFileName}});
}

} // namespace tqx
