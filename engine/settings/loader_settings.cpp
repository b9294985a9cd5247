/*
 * Moves the loader's settings between the settings file and four process-wide variables.
 * ReadSettings() fills them through readSettingsFrom(), and WriteSettings() saves three of them;
 * the log rotation size is only read. The two message functions look at a store without touching
 * the variables, and word what the person should know when a default stands in.
 */
#include "settings/loader_settings.h"

#include "settings/file_locations.h"

#include <algorithm>
#include <cctype>

namespace tqx {

// Port and rate are 0 until settings are read, whereas the rotation size starts at its default.
// Saving before reading would write those zeros.
qint32 PortNumber = 0;
qint32 BaudRate = 0;
qint64 LoadLogRotateBytes = qint64(kDefaultLogRotateMiB) * 1024 * 1024;
QByteArray FirmwareFileName;

namespace {
constexpr char kSection[] = "Settings";
constexpr qint32 kHighestPortNumber = 65535;

// A whole number in either form the integer rule knows, however many digits: one that does not
// fit 32 bits is still a number no port has, never the default.
bool isWrittenAsNumber(QByteArrayView text) {
    while (!text.isEmpty() && text.front() == ' ') {
        text = text.sliced(1);
    }
    const auto allOf = [](QByteArrayView digits, auto isDigit) {
        // all_of() is true for an empty range, so without the first test a bare "0x" or "-" would
        // pass as a number.
        return !digits.isEmpty() && std::all_of(digits.begin(), digits.end(), isDigit);
    };
    // isxdigit() is undefined for negative values, which a plain char above 0x7F can have; hence
    // the cast.
    const auto isHex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    const auto isDecimal = [](char c) { return c >= '0' && c <= '9'; };
    if (text.startsWith("0x") || text.startsWith("0X")) {
        return allOf(text.sliced(2), isHex);
    }
    if (text.startsWith('$') || text.startsWith('x') || text.startsWith('X')) {
        return allOf(text.sliced(1), isHex);
    }
    // Only decimal takes a sign: "-5" is a number here, "-0x5" is not.
    if (text.startsWith('+') || text.startsWith('-')) {
        text = text.sliced(1);
    }
    return allOf(text, isDecimal);
}

} // namespace

QString settingsFilePath() {
    return fileLocations().settingsFile;
}

SettingsStore loaderSettingsStore() {
    return SettingsStore(fileLocations().settingsFile, fileLocations().siteSettingsFile);
}

void readSettingsFrom(const SettingsStore& store) {
    const QByteArray port = store.readText(kSection, "Port", {});
    // Three outcomes: a number that parses is taken; one written as a number that does not parse
    // becomes -1, and so 0 below; other text, or none, gives the default. So "99999999999" leads
    // to 0, as does 70000 for being above the highest port, but "abc" leads to the default port.
    PortNumber = parseIniInteger(port).value_or(isWrittenAsNumber(port) ? -1 : kDefaultPortNumber);
    if (PortNumber < 0 || PortNumber > kHighestPortNumber) {
        PortNumber = 0; // a number no port has: the person is asked to choose one
    }
    BaudRate = store.readInteger(kSection, "BaudRate", kDefaultBaudRate);
    FirmwareFileName = store.readText(kSection, "Filename", kDefaultFirmwareFileName);
    const qint32 rotateMiB = store.readInteger(kSection, "LogRotateMiB", kDefaultLogRotateMiB);
    // A negative size counts as 0. The product is made in 64 bits, since 4096 MiB is already
    // 4294967296 bytes, more than 32 bits hold.
    LoadLogRotateBytes = qint64(std::max(rotateMiB, 0)) * 1024 * 1024;
}

QStringList integerSettingWarnings(const SettingsStore& store) {
    QStringList warnings;
    const auto check = [&](const char* key, bool numberLike, const QString& instead) {
        const QByteArray text = store.readText(kSection, key, {});
        // Missing or blank text earns no warning. numberLike silences the port's overlong numbers,
        // for which readSettingsFrom() sets 0 and not the default this message would name.
        if (text.trimmed().isEmpty() || parseIniInteger(text) || numberLike) {
            return;
        }
        warnings << QStringLiteral("The settings file %1 gives %2=%3, which is not a whole "
                                   "number, so %4 is used; write the number you mean.")
                        .arg(store.readPath(), QLatin1String(key), QString::fromLocal8Bit(text),
                             instead);
    };
    const QByteArray port = store.readText(kSection, "Port", {});
    check("Port", isWrittenAsNumber(port), QStringLiteral("COM%1").arg(kDefaultPortNumber));
    check("BaudRate", false, QStringLiteral("%1 bit/s").arg(kDefaultBaudRate));
    return warnings;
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
    // Only the per-user folder may still be missing; in the portable layout the file lies beside
    // the program, in a folder that exists.
    if (where.layout == FileLayout::Installed) {
        // Failing here leaves the save to report the folder it could not write to.
        makePrivateFolder(where.settingsFile.left(where.settingsFile.lastIndexOf(u'/')));
    }
    // All three keys in one save, so that a crash never leaves old and new ones mixed.
    SettingsStore store = loaderSettingsStore();
    // Numbers are written back in decimal, whatever form the file had them in.
    store.writeEntries(kSection, {{"Port", QByteArray::number(PortNumber)},
                                  {"BaudRate", QByteArray::number(BaudRate)},
                                  {"Filename", FirmwareFileName}});
}

} // namespace tqx
