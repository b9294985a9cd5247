// Room files/: writing files safely. Qt Core only; includes nothing of the other rooms.

// Replacing a file's whole content in one step, so that a crash leaves the old content or the
// new one and never a mix: the content goes to "<name>.save-XXXXXX" beside the file (created
// exclusively and locked while in use), is synced, renamed over the file, and then the folder
// is synced. Temporary files that a killed writer left behind (no longer locked) are removed
// by the next write to the same name. A symbolic link stays: the file it points to is
// replaced, beside itself. The folder must be writable; nothing throws.
#pragma once

#include <QByteArray>
#include <QString>
#include <sys/stat.h>

namespace tqx {

struct AtomicWrite {
    enum Status { Done, OwnerNotKept, Failed };
    Status status = Failed;
    int error = 0;             // errno of the step that failed
    bool folderSynced = false; // the rename is on disk too (only when Done)
};

// `keep`: the file being replaced; the new one gets its owner, group and mode, or nothing is
// replaced (OwnerNotKept: a group the user is not in). Without it the new file gets
// `mode` less the umask.
AtomicWrite replaceFileAtomically(const QString& path, const QByteArray& content,
                                  const struct stat* keep = nullptr, mode_t mode = 0666);

// Writes all of `bytes` to `fd`, retrying short and interrupted writes.
bool writeWhole(int fd, const QByteArray& bytes);

} // namespace tqx
