/*
 * Reads a settings file whole into memory and replaces its content on disk. Reading sorts the
 * outcome into missing, read or unreadable with a reason. Saving first settles which real file is
 * meant and whether its mode allows a write, then tries an atomic replacement beside it, and turns
 * to rewriting the existing file in place when that way is closed.
 */
#include "settings/settings_file.h"

#include "files/atomic_write.h"
#include "settings/settings_error.h"
#include "system_error_text.h"

#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tqx {

namespace {

// Owns one open file descriptor and closes it on every way out of a scope. Copying is deleted
// because two owners would close the same number twice; a negative value from a failed open is
// held but not closed.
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
    // Adding or renaming entries in a folder needs search permission (X_OK) besides write
    // permission.
    return ::access(path.constData(), wantDirectory ? (W_OK | X_OK) : W_OK) == 0;
}

// Opens without O_TRUNC and O_CREAT, so nothing is cut before fstat has confirmed a regular file,
// and a missing file gives false. The && chain fixes the order: check, truncate, write, sync.
bool writeInPlace(const QByteArray& target, const QByteArray& content) {
    const Descriptor fd(::open(target.constData(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    return fd.get() >= 0 && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::ftruncate(fd.get(), 0) == 0 && writeWhole(fd.get(), content) && ::fsync(fd.get()) == 0;
}

} // namespace

SettingsFileContent readSettingsFile(const QString& path) {
    SettingsFileContent result;
    const QByteArray name = QFile::encodeName(path);
    struct stat st {};
    if (::stat(name.constData(), &st) != 0) {
        // ENOTDIR means that a parent in the path is not a folder, so the file cannot exist
        // either; both codes keep the default status Missing.
        if (errno == ENOENT || errno == ENOTDIR) {
            return result;
        }
        result.status = SettingsFileContent::Unreadable;
        result.reason = systemText(errno);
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
    // The path may lead to something else by now than stat saw. O_NONBLOCK keeps the open from
    // waiting on a FIFO, and the fstat below checks what was really opened.
    const Descriptor fd(::open(name.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) {
        return refuse(systemText(errno));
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
    // read may deliver fewer bytes than asked, so the loop runs until end of file or a full
    // buffer.
    while (done < result.data.size()) {
        const ssize_t n =
            ::read(fd.get(), result.data.data() + done, size_t(result.data.size() - done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return refuse(systemText(errno));
        }
        if (n == 0) {
            break;
        }
        done += n;
    }
    // The buffer holds 1048577 bytes: a file of exactly 1048576 passes, one byte more is refused.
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
        switch (
            replaceFileAtomically(QFile::decodeName(target), content, exists ? &existing : nullptr)
                .status) {
        case AtomicWrite::Done:
            return;
        case AtomicWrite::Failed:
            throw SettingsError(unable);
        case AtomicWrite::OwnerNotKept:
            break; // in place keeps them
        }
    }
    // Reached when the folder is not writable or the owner could not be kept. A new file has
    // nothing to rewrite, so it fails here.
    if (!exists || !writeInPlace(target, content)) {
        throw SettingsError(unable);
    }
}

} // namespace tqx
