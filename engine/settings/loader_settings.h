// Room settings/: the settings file and store, the port map and where files live. Depends
// on Qt Core, serial/ (port names) and the files/ room.

// The three settings a load uses, and their file "TQXLoad.ini" (file_locations.h says where).
// ReadSettings never fails and never creates the file; a port number outside 0..65535 reads
// as 0, no port configured. WriteSettings saves the three keys in one step, or throws
// SettingsError ("Unable to write to <path>") and leaves the file as it was.
#pragma once

#include "settings/settings_store.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace tqx {

inline constexpr qint32 kDefaultPortNumber = 1;
inline constexpr qint32 kDefaultBaudRate = 38400;
inline constexpr char kDefaultFirmwareFileName[] = "o:\\vo projects\\kfr270\\download\\pelora.txt";

// Process-wide, filled by ReadSettings. The file name is kept as 8-bit text, unconverted.
extern qint32 PortNumber;
extern qint32 BaudRate;
extern QByteArray FirmwareFileName;
// The load log is rotated when it reaches this size (key LogRotateMiB, in MiB; 0: never).
inline constexpr qint32 kDefaultLogRotateMiB = 64;
extern qint64 LoadLogRotateBytes;

// The settings file in force: beside the program, or the user's (file_locations.h).
QString settingsFilePath();
// A store for that file, with the site-wide defaults as its fallback where there are any.
SettingsStore loaderSettingsStore();

// Fills the three variables from store, each key falling back to its default.
void readSettingsFrom(const SettingsStore& store);

// "The settings file <path> cannot be read (<reason>); the defaults are used.", or empty
// when the file can be read or does not exist.
QString unreadableSettingsMessage(const SettingsStore& store);

// The values readSettingsFrom() turned into their default because they are not whole numbers
// (Port=2x, BaudRate=fast), each told with its file, key and value and what is used instead;
// empty when there are none. The rule itself stays: such a value means the default.
QStringList integerSettingWarnings(const SettingsStore& store);

void ReadSettings();
void WriteSettings();

} // namespace tqx
