// What a file looked like at one moment, without reading it: where it lives, its size, and when
// its content and its inode last changed. Two stamps of one file differ after any write to it,
// and after it was replaced or removed; reading it costs one stat().
#pragma once

#include <QByteArray>
#include <optional>
#include <sys/stat.h>
#include <sys/types.h>

namespace tqx {

struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    long long modifiedSec = 0;
    long modifiedNsec = 0;
    long long changedSec = 0;
    long changedNsec = 0;

    bool operator==(const FileStamp&) const = default;
};

// The stamp of the file at path (8-bit name, links followed); nothing when it cannot be seen.
std::optional<FileStamp> fileStampOf(const QByteArray& path);
// The stamp of a file already looked at.
FileStamp fileStampFrom(const struct stat& status);

} // namespace tqx
