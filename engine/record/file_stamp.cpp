/*
 * Copies identity, size and times out of a stat result, so that two looks at a file compare field
 * by field.
 */
#include "record/file_stamp.h"

namespace tqx {

FileStamp fileStampFrom(const struct stat& st) {
    FileStamp stamp;
    stamp.device = st.st_dev;
    stamp.inode = st.st_ino;
    stamp.size = st.st_size;
    stamp.modifiedSec = st.st_mtim.tv_sec;
    stamp.modifiedNsec = st.st_mtim.tv_nsec;
    stamp.changedSec = st.st_ctim.tv_sec;
    stamp.changedNsec = st.st_ctim.tv_nsec;
    return stamp;
}

std::optional<FileStamp> fileStampOf(const QByteArray& path) {
    struct stat st {};
    // An empty path gives nothing, as does any stat() failure, whatever its errno.
    if (path.isEmpty() || ::stat(path.constData(), &st) != 0) {
        return std::nullopt;
    }
    return fileStampFrom(st);
}

} // namespace tqx
