// The settings file on disk: read without ever blocking, replaced without ever mixing.
//
// Reading: only a regular file of at most 1 MiB is read; anything else (FIFO, device,
// socket, a larger file) is refused with a reason, and opening it cannot block.
//
// Saving replaces the whole content in one step:
// - When the folder is writable, the content goes to "<name>.save-XXXXXX" beside the file,
//   which is synced and renamed over it, so a crash leaves the old file or the new one. The
//   owner, group and mode of an existing file are kept, also when root saves it; when they
//   cannot be kept (a group the user is not in), the file is written in place instead.
//   Temporary files that a killed save left behind are removed by the next save.
// - When the folder is not writable but the file is, the file is written in place
//   (truncated, written, synced).
// - A file without any write bit counts as read-only, also for root.
// Failures throw SettingsError "Unable to write to <path>", with the reason in parentheses
// where the file itself is refused; the file is then left as it was.
#pragma once

#include <QByteArray>
#include <QString>

namespace tqx {

inline constexpr qint64 kSettingsFileLimit = 1024 * 1024;

struct SettingsFileContent {
    enum Status { Missing, Read, Unreadable };
    Status status = Missing;
    QByteArray data;
    QString reason; // why an existing file was not read, e.g. "it is not a regular file"
};

SettingsFileContent readSettingsFile(const QString& path);

// Throws SettingsError; see above.
void saveSettingsFile(const QString& path, const QByteArray& content);

} // namespace tqx
