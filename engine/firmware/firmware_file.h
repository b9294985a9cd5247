// The firmware file, opened once for everything that reads it before a load.
//
// Nothing but a regular file is ever opened for reading: the name is first opened as a bare
// reference (O_PATH), which starts no driver, and only a regular file behind it is then
// opened through that reference. A tty named as the firmware therefore never sees its DTR
// raised and dropped, a FIFO never blocks, and a name re-pointed between the look and the
// opening cannot slip another kind of file in. Reads stop at the size the file had when it
// was opened.
#pragma once

#include <QByteArray>
#include <sys/stat.h>

namespace tqx {

// Throws as opening the file would (not there, not a regular file), without opening it.
void requireRegularFile(const QByteArray& path);

class FirmwareFile {
public:
    // Throws FileError: the name cannot be opened (missing, empty, too long, a loop of
    // symbolic links, no right to read), or is not a regular file ("<path> is not a regular
    // file").
    explicit FirmwareFile(const QByteArray& path);
    ~FirmwareFile();
    FirmwareFile(const FirmwareFile&) = delete;
    FirmwareFile& operator=(const FirmwareFile&) = delete;

    qint64 size() const { return qint64(opened_.st_size); }
    const struct stat& statusAtOpening() const { return opened_; }

    // Up to max bytes of what is left of the size measured at opening; 0 at its end. Throws
    // FileError on a read error.
    qint64 read(char* buffer, qint64 max);

private:
    int fd_ = -1;
    struct stat opened_ {};
    qint64 left_ = 0;
};

} // namespace tqx
