// Which file the shipper reads: the log, the rotated file its position names, the copy of a
// log that was cut; and what the file holds now. (The sending is in log_shipper_batches.cpp.)
#include "log_shipper.h"
#include "record/rotated_logs.h"

#include <QFile>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tqx {

namespace {

// Reads errno as it stands at the call, so no other system call may come between the failure and
// this. Where one does, openFile and lookAtFile save errno first.
QString errnoText() {
    return QString::fromLocal8Bit(std::strerror(errno));
}

} // namespace

// Makes the position name another file with nothing of it sent; sendBatch fills in the hash of the
// first line with the first batch. The database identity and the check ids stay, as they belong to
// the database and not to the file. An inode of 0 means that no file is named.
void LogShipper::resetFile(qint64 device, qint64 inode) {
    position_.device = device;
    position_.inode = inode;
    position_.firstLineSha256.clear();
    position_.offset = 0;
    position_.lines = 0;
    position_.modifiedNs = 0;
}

qint64 modifiedNsOf(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return 0;
    }
    // The cast comes before the multiplication so that it is done in 64 bits: 2 s and 5 ns give
    // 2000000005.
    return qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// Returns the file only when what was opened has the device and inode of due, otherwise null. The
// check is made on the open descriptor, so a rename between listing and opening cannot put another
// file in its place.
std::unique_ptr<FileDescriptor> LogShipper::openQueued(const RotatedLog& due) {
    const auto openAs = [&due](const QString& path) {
        auto file = std::make_unique<FileDescriptor>(
            ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC));
        struct stat st {};
        if (file->fd >= 0 && ::fstat(file->fd, &st) == 0 && qint64(st.st_ino) == due.inode &&
            qint64(st.st_dev) == due.device) {
            return file;
        }
        return std::unique_ptr<FileDescriptor>();
    };
    if (auto file = openAs(due.path)) {
        return file;
    }
    // Rotated on since it was queued: the same file under its next name.
    for (const RotatedLog& r : rotatedLogs(logPath_)) {
        if (r.inode == due.inode && r.device == due.device) {
            return openAs(r.path);
        }
    }
    return {};
}

// Replaces the queue; it does not add to it.
void LogShipper::queueRotatedSince(qint64 modifiedNs, qint64 device, qint64 inode) {
    queue_ = rotatedLogsSince(logPath_, modifiedNs, device, inode);
}

// True only when a file is named for the first time in this call; the same files give false the
// next time. Call it before resetFile, since the message takes its line number from the position.
bool LogShipper::tellCompressed(qint64 modifiedNs) {
    QStringList names;
    for (const RotatedLog& r : compressedRotatedLogs(logPath_)) {
        // Equal times count: gzip, for one, keeps the modification time, so a file compressed with
        // nothing added since the last batch carries exactly the time in the position.
        if (r.modifiedNs >= modifiedNs && !toldCompressed_.contains(r.path)) {
            toldCompressed_.insert(r.path);
            names << r.path;
        }
    }
    if (names.isEmpty()) {
        return false;
    }
    emit message(QStringLiteral("%1: the file sent before (up to its line %2) is no longer beside "
                                "it; it may have been compressed into %3. Records written to it "
                                "after line %2, if there were any, are not sent from there: "
                                "compressed files are not read. To send them, decompress it to "
                                "a file of its own and ship that file (tqxload-ship --log FILE); "
                                "records the database has already are not counted twice.")
                     .arg(logPath_)
                     .arg(position_.lines)
                     .arg(names.join(QStringLiteral(" or "))));
    return true;
}

// Like tellCompressed, needs the position as it was before resetFile.
void LogShipper::tellRemoved() {
    emit message(QStringLiteral("%1: the file sent before (up to its line %2) was rotated away "
                                "and removed; records written to it after line %2, if there "
                                "were any, were not sent. Sending the files rotated since, then "
                                "the log.")
                     .arg(logPath_)
                     .arg(position_.lines));
}

// Picks the file to send in a fixed order: the rotated file the position names, then the queue,
// then the log. True does not promise an open file: without a log it returns true and opens
// nothing.
bool LogShipper::openFile() {
    const auto take = [this](std::unique_ptr<FileDescriptor> file, const QString& path) {
        struct stat st {};
        ::fstat(file->fd, &st);
        // A position that names no file adopts this one from its top; one that names a file keeps
        // its offset and line count, so sending resumes there.
        if (position_.inode == 0) {
            resetFile(qint64(st.st_dev), qint64(st.st_ino));
        }
        file_ = std::move(file);
        filePath_ = path;
        lastSize_ = qint64(st.st_size);
    };
    struct stat live {};
    const bool haveLog = ::stat(QFile::encodeName(logPath_).constData(), &live) == 0;
    // Saved at once, because the calls made before it is tested may change errno.
    const int statError = haveLog ? 0 : errno;
    // With files still queued the search is not needed: what is due is known already. Device and
    // inode are compared together, as an inode number is unique only within its device.
    if (queue_.isEmpty() && position_.inode != 0 &&
        !(haveLog && qint64(live.st_ino) == position_.inode &&
          qint64(live.st_dev) == position_.device)) {
        // The file the position names was rotated away: finish it, then every one after it.
        const QList<RotatedLog> rotated = rotatedLogs(logPath_);
        for (qsizetype i = 0; i < rotated.size(); ++i) {
            const RotatedLog& r = rotated.at(i);
            if (r.inode != position_.inode || r.device != position_.device) {
                continue;
            }
            auto file = openQueued(r);
            // An inode number can be given to a new file once the old one is removed, so the first
            // line must match too. An empty hash means no batch of this file was sent, and there
            // is nothing to compare.
            if (file && (position_.firstLineSha256.isEmpty() ||
                         firstLineHash(file->fd) == position_.firstLineSha256)) {
                // Only the files after the match remain due: a match at index 1 of 4 queues those
                // at 2 and 3.
                queue_ = rotated.mid(i + 1);
                take(std::move(file), r.path);
                return true;
            }
        }
        // Gone: compressed or removed. What was written after it is still due.
        queueRotatedSince(position_.modifiedNs, position_.device, position_.inode);
        const bool toldCompressed = tellCompressed(position_.modifiedNs);
        // At offset 0 nothing had been sent from the lost file, so neither message would be true
        // of it.
        if (position_.offset > 0 && queue_.isEmpty() && !toldCompressed) {
            emit message(QStringLiteral("%1 is not the log sent before (replaced, or rotated "
                                        "away and removed): sending it from its beginning; "
                                        "records the database has already are not counted "
                                        "twice.")
                             .arg(logPath_));
        } else if (position_.offset > 0 && !toldCompressed) {
            tellRemoved();
        }
        resetFile(0, 0);
    }
    while (!queue_.isEmpty()) {
        const RotatedLog due = queue_.takeFirst();
        if (auto file = openQueued(due)) {
            // The position still names the file finished before; without this, take would keep
            // that file's offset for the new one.
            resetFile(0, 0);
            take(std::move(file), due.path);
            return true;
        }
    }
    if (!haveLog) {
        if (statError == ENOENT) {
            return true; // no load yet
        }
        return fail(QStringLiteral("the log cannot be opened (%1)")
                        .arg(QString::fromLocal8Bit(std::strerror(statError))));
    }
    auto file = std::make_unique<FileDescriptor>(
        ::open(QFile::encodeName(logPath_).constData(), O_RDONLY | O_CLOEXEC));
    if (file->fd < 0) {
        // The log can be renamed away between the stat above and this open; that counts as no log
        // yet, not as a failure.
        if (errno == ENOENT) {
            return true;
        }
        return fail(QStringLiteral("the log cannot be opened (%1)").arg(errnoText()));
    }
    take(std::move(file), logPath_);
    return true;
}

bool LogShipper::lookAtFile(Look& look) {
    struct stat st {};
    struct stat named {};
    // A signal can interrupt the wait for the lock, so EINTR starts it again.
    while (::flock(file_->fd, LOCK_SH) != 0 && errno == EINTR) {
    }
    const int statted = ::fstat(file_->fd, &st);
    // Kept before the stat and the unlocking below can overwrite errno.
    const int statError = errno;
    const bool namedOk = ::stat(QFile::encodeName(logPath_).constData(), &named) == 0;
    ::flock(file_->fd, LOCK_UN);
    if (statted != 0) {
        return fail(QStringLiteral("the log cannot be read (%1)")
                        .arg(QString::fromLocal8Bit(std::strerror(statError))));
    }
    look.size = qint64(st.st_size);
    look.device = qint64(st.st_dev);
    look.inode = qint64(st.st_ino);
    // A rename makes this false. A cut in place keeps the inode, so it stays true and only the
    // size shows it.
    look.isLog = namedOk && named.st_ino == st.st_ino && named.st_dev == st.st_dev;
    return true;
}

// Ends in one of three ways: the position moves to the copy, the file is dropped in favour of the
// queue, or the same open file is sent again from its top.
void LogShipper::followCut(const Look& look) {
    // The copy holds what was sent and, with luck, what was not yet.
    for (const RotatedLog& r : rotatedLogs(logPath_)) {
        // A copy shorter than the offset cannot hold all that was sent: with offset 5000, one of
        // 4000 bytes is passed over and one of 5000 is accepted.
        if (r.size < position_.offset || (r.inode == look.inode && r.device == look.device)) {
            continue;
        }
        auto copy = std::make_unique<FileDescriptor>(
            ::open(QFile::encodeName(r.path).constData(), O_RDONLY | O_CLOEXEC));
        if (copy->fd < 0 || firstLineHash(copy->fd) != position_.firstLineSha256) {
            continue;
        }
        emit message(QStringLiteral("%1 was copied to %2 and cut short (copytruncate): sending "
                                    "the rest from the copy, then the log from its beginning. "
                                    "A record written between the copy and the cut is in "
                                    "neither file; rotate by renaming to be sure of every one.")
                         .arg(logPath_, r.path));
        // Only the file's identity changes. Offset, line count and hash stay valid, because the
        // copy begins with the same bytes.
        position_.device = r.device;
        position_.inode = r.inode;
        file_ = std::move(copy);
        filePath_ = r.path;
        return;
    }
    // Rotated files written since (a copy cut again, or the file's inode taken by a new log
    // once it was compressed or removed) come first.
    queueRotatedSince(position_.modifiedNs, look.device, look.inode);
    const bool toldCompressed = tellCompressed(position_.modifiedNs);
    if (!toldCompressed && !queue_.isEmpty()) {
        tellRemoved();
    } else if (!toldCompressed) {
        // The byte count comes from the size at the last look: 9000 then and an offset of 7000
        // give 2000. It is held at 0 when the offset is past that size.
        emit message(QStringLiteral("%1 is not the log sent before: cut short (copytruncate?) or "
                                    "replaced, and no copy of it is beside it. The %2 bytes "
                                    "after the last record sent, and whatever was written after "
                                    "them before the cut, may not have been sent. Sending the "
                                    "log from its beginning; rotate by renaming to be sure of "
                                    "every record.")
                         .arg(logPath_)
                         .arg(std::max<qint64>(0, lastSize_ - position_.offset)));
    }
    if (!queue_.isEmpty()) {
        // With no file open and a position naming none, the next openFile starts on the first
        // queued file; the cut log's turn comes after the queue.
        file_.reset();
        resetFile(0, 0);
        return;
    }
    resetFile(look.device, look.inode);
}

} // namespace tqx
