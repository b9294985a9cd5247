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

} // namespace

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
        const int err = errno;
        ::close(reference);
        throw FileError(err);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(reference);
        throw FileError(S_ISDIR(st.st_mode) ? EISDIR : EINVAL,
                        QStringLiteral("%1 is not a regular file").arg(QFile::decodeName(path)));
    }
    // Opening the reference opens exactly the file looked at, whatever the name says now.
    const QByteArray self = "/proc/self/fd/" + QByteArray::number(reference);
    fd_ = openRetrying(self.constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    const int openError = errno;
    ::close(reference);
    if (fd_ < 0) {
        throw FileError(openError);
    }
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

QByteArray FirmwareFile::resolvedPath() const {
    const QByteArray self = "/proc/self/fd/" + QByteArray::number(fd_);
    QByteArray target(4096, Qt::Uninitialized);
    const ssize_t n = ::readlink(self.constData(), target.data(), size_t(target.size()));
    if (n <= 0 || n >= target.size() || target.at(0) != '/') {
        return {};
    }
    target.truncate(n);
    return target;
}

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
