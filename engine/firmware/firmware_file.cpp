/*
 * Opens a firmware file for reading only once it is known to be regular, then hands out no more
 * bytes than it held at that moment. The constructor checks a bare reference and opens the same
 * file through it; read() then counts left_ down to zero. Failures leave as FileError.
 */
#include "firmware/firmware_file.h"

#include "firmware/file_error.h"

#include <QFile>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace tqx {

namespace {

int openRetrying(const char* path, int flags) {
    int fd = -1;
    do {
        fd = ::open(path, flags);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

FileError notRegular(const QByteArray& path, const struct stat& st) {
    return FileError(S_ISDIR(st.st_mode) ? EISDIR : EINVAL,
                     QStringLiteral("%1 is not a regular file").arg(QFile::decodeName(path)));
}

} // namespace

void requireRegularFile(const QByteArray& path) {
    struct stat st {};
    if (path.isEmpty()) {
        throw FileError(ENOENT);
    }
    // stat follows symbolic links, so a link to a regular file passes.
    if (::stat(path.constData(), &st) != 0) {
        throw FileError(errno);
    }
    if (!S_ISREG(st.st_mode)) {
        throw notRegular(path, st);
    }
}

FirmwareFile::FirmwareFile(const QByteArray& path) {
    if (path.isEmpty()) {
        throw FileError(ENOENT);
    }
    const int reference = openRetrying(path.constData(), O_PATH | O_CLOEXEC);
    if (reference < 0) {
        throw FileError(errno);
    }
    struct stat st {};
    if (::fstat(reference, &st) != 0) {
        // Kept first, since close() may overwrite errno.
        const int err = errno;
        ::close(reference);
        throw FileError(err);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(reference);
        throw notRegular(path, st);
    }
    // Opening the reference opens exactly the file looked at, whatever the name says now.
    const QByteArray self = "/proc/self/fd/" + QByteArray::number(reference);
    // O_NONBLOCK and O_NOCTTY matter when the name is opened again below: a FIFO put there
    // meanwhile must not block, nor a terminal become the controlling one.
    constexpr int kReadFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    fd_ = openRetrying(self.constData(), kReadFlags);
    if (fd_ < 0 && errno == ENOENT && ::access("/proc/self/fd", F_OK) != 0) {
        // Without /proc (a chroot, a container): the name once more, and the check below
        // that it is still the file looked at.
        fd_ = openRetrying(path.constData(), kReadFlags);
    }
    const int openError = errno;
    ::close(reference);
    if (fd_ < 0) {
        throw FileError(openError);
    }
    // Inode numbers repeat across file systems, so the device must match too.
    if (::fstat(fd_, &opened_) != 0 || !S_ISREG(opened_.st_mode) || opened_.st_ino != st.st_ino ||
        opened_.st_dev != st.st_dev) {
        const int err = errno;
        ::close(fd_);
        throw FileError(err != 0 ? err : EINVAL);
    }
    left_ = qint64(opened_.st_size);
}

FirmwareFile::~FirmwareFile() {
    ::close(fd_);
}

// Returns 0 early if the file has shrunk. With 100000 bytes at opening and a 65536-byte buffer,
// full reads give 65536, 34464, then 0.
qint64 FirmwareFile::read(char* buffer, qint64 max) {
    max = qMin(max, left_);
    if (max <= 0) {
        return 0;
    }
    for (;;) {
        const ssize_t got = ::read(fd_, buffer, size_t(max));
        if (got >= 0) {
            left_ -= got;
            return got;
        }
        if (errno != EINTR) {
            throw FileError(errno);
        }
    }
}

} // namespace tqx
