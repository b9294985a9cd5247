#include "files/atomic_write.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace tqx {

namespace {

constexpr char kTemporaryInfix[] = ".save-";
constexpr int kRandomLength = 6;

// Closes the descriptor, and removes the temporary file unless it was renamed into place.
class TemporaryFile {
public:
    TemporaryFile() = default;
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() { close(); }
    // Closes the descriptor and removes the name (unless renamed into place or cleared).
    void close() {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
        if (!name.isEmpty()) {
            ::unlink(name.constData());
            name.clear();
        }
    }
    int fd = -1;
    QByteArray name; // empty once renamed
};

bool isTemporaryName(const char* entry, const QByteArray& prefix) {
    const qsizetype length = qsizetype(std::strlen(entry));
    if (length != prefix.size() + kRandomLength ||
        std::strncmp(entry, prefix.constData(), size_t(prefix.size())) != 0) {
        return false;
    }
    for (qsizetype i = prefix.size(); i < length; ++i) {
        const char c = entry[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) {
            return false;
        }
    }
    return true;
}

// A write holds an exclusive lock on its temporary file until it is renamed, so a temporary
// file that can be locked belongs to a write that died.
void removeLeftTemporaries(const QByteArray& folder, const QByteArray& prefix) {
    DIR* dir = ::opendir(folder.constData());
    if (dir == nullptr) {
        return;
    }
    while (const dirent* entry = ::readdir(dir)) {
        if (!isTemporaryName(entry->d_name, prefix)) {
            continue;
        }
        const int fd = ::openat(::dirfd(dir), entry->d_name,
                                O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) {
            continue;
        }
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            ::unlinkat(::dirfd(dir), entry->d_name, 0);
        }
        ::close(fd);
    }
    ::closedir(dir);
}

QByteArray randomSuffix() {
    static constexpr char kAlphabet[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    QByteArray suffix(kRandomLength, '\0');
    for (char& c : suffix) {
        c = kAlphabet[QRandomGenerator::global()->bounded(int(sizeof(kAlphabet) - 1))];
    }
    return suffix;
}

// Creates and locks a fresh temporary file. A leftover cleaner of another write may remove
// the name between its creation and the lock; then the file is made again.
bool createTemporary(TemporaryFile& temp, const QByteArray& prefix, mode_t mode) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const QByteArray name = prefix + randomSuffix();
        const int fd =
            ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0) {
            if (errno == EEXIST) {
                continue;
            }
            return false;
        }
        // Owned from here on: closed, and removed while the name is still this file's.
        temp.fd = fd;
        temp.name = name;
        int locked = -1;
        do {
            locked = ::flock(fd, LOCK_EX);
        } while (locked != 0 && errno == EINTR);
        struct stat opened {};
        struct stat named {};
        const bool ours = ::fstat(fd, &opened) == 0 && ::stat(name.constData(), &named) == 0 &&
                          opened.st_ino == named.st_ino && opened.st_dev == named.st_dev;
        if (locked != 0) {
            // No lock (a file system without them): no other try would fare better.
            const int error = errno;
            if (!ours) {
                temp.name.clear();
            }
            temp.close();
            errno = error;
            return false;
        }
        if (ours) {
            return true;
        }
        temp.name.clear(); // the name is another write's now
        temp.close();
    }
    errno = EEXIST;
    return false;
}

bool syncFolder(const QByteArray& folder) {
    const int fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

} // namespace

bool writeWhole(int fd, const QByteArray& bytes) {
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += n;
    }
    return true;
}

AtomicWrite replaceFileAtomically(const QString& path, const QByteArray& content,
                                  const struct stat* keep, mode_t mode) {
    AtomicWrite result;
    const auto failed = [&result](AtomicWrite::Status status = AtomicWrite::Failed) {
        result.status = status;
        result.error = errno;
        return result;
    };
    // A symbolic link stays: the file it points to is replaced.
    const QString canonical = QFileInfo(path).canonicalFilePath();
    const QFileInfo info(canonical.isEmpty() ? path : canonical);
    const QByteArray target = QFile::encodeName(info.filePath());
    const QByteArray folder = QFile::encodeName(info.absolutePath());
    const QByteArray namePrefix = QFile::encodeName(info.fileName()) + kTemporaryInfix;
    removeLeftTemporaries(folder, namePrefix);

    TemporaryFile temp;
    // The kept mode is set below; until then the file is its writer's alone.
    if (!createTemporary(temp, folder + '/' + namePrefix, keep != nullptr ? 0600 : mode)) {
        return failed();
    }
    if (keep != nullptr) {
        struct stat made {};
        if (::fstat(temp.fd, &made) != 0) {
            return failed();
        }
        if ((made.st_uid != keep->st_uid || made.st_gid != keep->st_gid) &&
            ::fchown(temp.fd, keep->st_uid, keep->st_gid) != 0) {
            return failed(AtomicWrite::OwnerNotKept);
        }
        if (::fchmod(temp.fd, keep->st_mode & 07777) != 0) {
            return failed();
        }
    }
    if (!writeWhole(temp.fd, content) || ::fsync(temp.fd) != 0) {
        return failed();
    }
    if (::rename(temp.name.constData(), target.constData()) != 0) {
        return failed();
    }
    temp.name.clear();
    result.status = AtomicWrite::Done;
    result.folderSynced = syncFolder(folder);
    if (!result.folderSynced) {
        result.error = errno;
    }
    return result;
}

} // namespace tqx
