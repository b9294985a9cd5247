/*
 * Keeps the firmware in a file without a name that lives as long as its descriptor. createIn()
 * prepares the folder and opens the file, append() writes at size_ and moves it on, and readAt()
 * reads below size_. The descriptor has one owner: a move hands it over, the destructor closes it.
 */
#include "firmware/firmware_image.h"

#include "firmware/file_error.h"
#include "settings/file_locations.h"
#include "system_error_text.h"

#include <QDir>
#include <QFile>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace tqx {

namespace {

FirmwareCopyError copyError(const QString& folder, int error) {
    return FirmwareCopyError(error, QStringLiteral("No private copy of the firmware can be made "
                                                   "in %1: %2. Free some space there (or mend "
                                                   "the folder) and load again.")
                                        .arg(QDir::toNativeSeparators(folder), systemText(error)));
}

int openUnnamed(const QByteArray& folder) {
    int fd = -1;
    do {
        // O_EXCL beside O_TMPFILE keeps the file from being given a name later.
        fd = ::open(folder.constData(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    // Other errors, such as a full disk, go back to the caller without trying a named file.
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) {
        return fd;
    }
    // A file system without unnamed files: a named one, unlinked at once.
    QByteArray pattern = folder + "/.tqxload-firmware-XXXXXX";
    // mkostemp writes the chosen name into pattern, which unlink then needs.
    fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd >= 0) {
        ::unlink(pattern.constData());
    }
    return fd;
}

} // namespace

FirmwareImage FirmwareImage::createIn(const QString& folder) {
    // The user's own state folder, made as the traces make it: only its owner may look in.
    errno = 0;
    if (!makePrivateFolder(folder)) {
        // errno was zeroed before the call, so 0 here means no system error was reported.
        throw copyError(folder, errno != 0 ? errno : ENOENT);
    }
    const int fd = openUnnamed(QFile::encodeName(folder));
    if (fd < 0) {
        throw copyError(folder, errno);
    }
    return FirmwareImage(fd, folder);
}

FirmwareImage::~FirmwareImage() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

// The source is left with -1 and size 0, so its destructor closes nothing.
FirmwareImage::FirmwareImage(FirmwareImage&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(std::exchange(other.size_, 0)),
      folder_(std::move(other.folder_)) {}

FirmwareImage& FirmwareImage::operator=(FirmwareImage&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = std::exchange(other.fd_, -1);
        size_ = std::exchange(other.size_, 0);
        folder_ = std::move(other.folder_);
    }
    return *this;
}

void FirmwareImage::append(QByteArrayView bytes) {
    const char* at = bytes.data();
    qsizetype left = bytes.size();
    while (left > 0) {
        // A write may take only part: if 40960 of 65536 bytes go in at size_ 0, the next turn
        // writes 24576 at offset 40960.
        const ssize_t n = ::pwrite(fd_, at, size_t(left), off_t(size_));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw copyError(folder_, errno);
        }
        at += n;
        left -= n;
        size_ += n;
    }
}

qint64 FirmwareImage::readAt(qint64 offset, char* buffer, qint64 max) const {
    // With size_ 100000 and offset 90000, a max of 65536 becomes 10000; an offset past the end
    // gives 0.
    max = qMin(max, size_ - offset);
    if (max <= 0) {
        return 0;
    }
    for (;;) {
        const ssize_t got = ::pread(fd_, buffer, size_t(max), off_t(offset));
        if (got >= 0) {
            return got;
        }
        if (errno != EINTR) {
            throw FileError(errno);
        }
    }
}

} // namespace tqx
