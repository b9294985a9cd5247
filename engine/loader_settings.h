// The three settings a load uses, and their file "TQXLoad.ini" beside the program.
// ReadSettings never fails and never creates the file; WriteSettings throws SettingsError
// ("Unable to write to <path>") and stops at the first key that cannot be written.
#pragma once

#include <QByteArray>
#include <QString>

namespace tqx {

inline constexpr qint32 kDefaultPortNumber = 1;
inline constexpr qint32 kDefaultBaudRate = 38400;
inline constexpr char kDefaultFirmwareFileName[] = "o:\\vo projects\\kfr270\\download\\pelora.txt";

// Process-wide, filled by ReadSettings. The file name is kept as 8-bit text, unconverted.
extern qint32 PortNumber;
extern qint32 BaudRate;
extern QByteArray FirmwareFileName;

// Full path of TQXLoad.ini in the folder of the running executable.
QString settingsFilePath();

void ReadSettings();
void WriteSettings();

} // namespace tqx
