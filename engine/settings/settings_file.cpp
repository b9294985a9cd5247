#include "settings/settings_file.h"

#include "settings/settings_error.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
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
    ~TemporaryFile() {
        if (fd >= 0) {
            ::close(fd);
        }
        if (!name.isEmpty()) {
            ::unlink(name.constData());
        }
    }
    int fd = -1;
    QByteArray name; // empty once renamed
};

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const { return fd_; }

private:
    int fd_;
};

QString systemReason(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

bool writeAll(int fd, const QByteArray& content) {
    qsizetype done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.constData() + done, size_t(content.size() - done));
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

// Root passes every permission check, so a file (or folder) without any write bit counts as
// read-only here whoever runs the program.
bool writablePath(const QByteArray& path, bool wantDirectory) {
    struct stat st {};
    if (::stat(path.constData(), &st) != 0) {
        return false;
    }
    if (S_ISDIR(st.st_mode) != wantDirectory) {
        return false;
    }
    if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
        return false;
    }
    return ::access(path.constData(), wantDirectory ? (W_OK | X_OK) : W_OK) == 0;
}

void syncDirectory(const QByteArray& dir) {
    const int fd = ::open(dir.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd); // best effort: the rename is already done
        ::close(fd);
    }
}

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

// A save holds an exclusive lock on its temporary file until it is renamed, so a temporary
// file that can be locked belongs to a save that died.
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
        const Descriptor held(fd);
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            ::unlinkat(::dirfd(dir), entry->d_name, 0);
        }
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

// Creates and locks a fresh temporary file. A leftover cleaner of another save may remove the
// name between its creation and the lock; then the file is made again.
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
        struct stat opened {};
        struct stat named {};
        if (::flock(fd, LOCK_EX) == 0 && ::fstat(fd, &opened) == 0 &&
            ::stat(name.constData(), &named) == 0 && opened.st_ino == named.st_ino &&
            opened.st_dev == named.st_dev) {
            temp.fd = fd;
            temp.name = name;
            return true;
        }
        ::close(fd);
    }
    return false;
}

enum class Replaced { Done, OwnerNotKept, Failed };

Replaced replaceThroughTemporary(const QByteArray& target, const QByteArray& folder,
                                 const struct stat* existing, const QByteArray& content) {
    const QByteArray baseName = QFile::encodeName(QFileInfo(QFile::decodeName(target)).fileName());
    const QByteArray namePrefix = baseName + kTemporaryInfix;
    removeLeftTemporaries(folder, namePrefix);

    TemporaryFile temp;
    // A new file gets the usual 0666 less the umask; an existing one keeps its own below.
    if (!createTemporary(temp, folder + '/' + namePrefix, existing ? 0600 : 0666)) {
        return Replaced::Failed;
    }
    if (existing != nullptr) {
        struct stat made {};
        if (::fstat(temp.fd, &made) != 0) {
            return Replaced::Failed;
        }
        if ((made.st_uid != existing->st_uid || made.st_gid != existing->st_gid) &&
            ::fchown(temp.fd, existing->st_uid, existing->st_gid) != 0) {
            return Replaced::OwnerNotKept;
        }
        if (::fchmod(temp.fd, existing->st_mode & 07777) != 0) {
            return Replaced::Failed;
        }
    }
    if (!writeAll(temp.fd, content) || ::fsync(temp.fd) != 0) {
        return Replaced::Failed;
    }
    if (::rename(temp.name.constData(), target.constData()) != 0) {
        return Replaced::Failed;
    }
    temp.name.clear();
    syncDirectory(folder);
    return Replaced::Done;
}

bool writeInPlace(const QByteArray& target, const QByteArray& content) {
    const Descriptor fd(::open(target.constData(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    return fd.get() >= 0 && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::ftruncate(fd.get(), 0) == 0 && writeAll(fd.get(), content) && ::fsync(fd.get()) == 0;
}

} // namespace

SettingsFileContent readSettingsFile(const QString& path) {
    SettingsFileContent result;
    const QByteArray name = QFile::encodeName(path);
    struct stat st {};
    if (::stat(name.constData(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            return result;
        }
        result.status = SettingsFileContent::Unreadable;
        result.reason = systemReason(errno);
        return result;
    }
    auto refuse = [&result](const QString& reason) {
        result.status = SettingsFileContent::Unreadable;
        result.reason = reason;
        result.data.clear();
        return result;
    };
    const QString notRegular = QStringLiteral("it is not a regular file");
    if (!S_ISREG(st.st_mode)) {
        return refuse(notRegular); // not even opened: opening a device can have effects
    }
    const Descriptor fd(::open(name.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) {
        return refuse(systemReason(errno));
    }
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return refuse(notRegular);
    }
    const QString tooLarge = QStringLiteral("it is larger than 1 MiB, so not a settings file");
    if (st.st_size > kSettingsFileLimit) {
        return refuse(tooLarge);
    }
    // One byte past the limit tells a file that grew meanwhile.
    result.data.resize(qsizetype(kSettingsFileLimit + 1));
    qsizetype done = 0;
    while (done < result.data.size()) {
        const ssize_t n =
            ::read(fd.get(), result.data.data() + done, size_t(result.data.size() - done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return refuse(systemReason(errno));
        }
        if (n == 0) {
            break;
        }
        done += n;
    }
    if (done > kSettingsFileLimit) {
        return refuse(tooLarge);
    }
    result.data.truncate(done);
    result.status = SettingsFileContent::Read;
    return result;
}

void saveSettingsFile(const QString& path, const QByteArray& content) {
    const QString unable = QStringLiteral("Unable to write to %1").arg(path);
    const QFileInfo info(path);
    const bool exists = info.exists();
    // The replacement is made beside the file a symbolic link points to.
    const QByteArray target = QFile::encodeName(exists ? info.canonicalFilePath() : path);
    const QByteArray folder =
        QFile::encodeName(QFileInfo(QFile::decodeName(target)).absolutePath());

    struct stat existing {};
    if (exists) {
        if (::stat(target.constData(), &existing) != 0) {
            throw SettingsError(unable);
        }
        if (!S_ISREG(existing.st_mode)) {
            throw SettingsError(unable + QStringLiteral(" (it is not a regular file)"));
        }
        if (!writablePath(target, false)) {
            throw SettingsError(unable);
        }
    }
    if (writablePath(folder, true)) {
        switch (replaceThroughTemporary(target, folder, exists ? &existing : nullptr, content)) {
        case Replaced::Done:
            return;
        case Replaced::Failed:
            throw SettingsError(unable);
        case Replaced::OwnerNotKept:
            break; // in place keeps them
        }
    }
    if (!exists || !writeInPlace(target, content)) {
        throw SettingsError(unable);
    }
}

} // namespace tqx
