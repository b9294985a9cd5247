// The shipper's run: the log's lock, the connection and the database's identity, one pass over
// the files due or following the log, and the count of records that wait. (Batches are sent in
// log_shipper_batches.cpp; the file to read is chosen in log_shipper_files.cpp.)
#include "log_shipper.h"

#include "database_identity.h"
#include "process/wall_clock.h"
#include "record/rotated_logs.h"
#include "record_schema.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tqx {

namespace {

// One read, repeated only when a signal interrupts it. It may return fewer bytes than asked, so
// the caller has to advance by the result.
ssize_t preadAll(int fd, char* to, size_t size, off_t at) {
    ssize_t n = -1;
    do {
        n = ::pread(fd, to, size, at);
    } while (n < 0 && errno == EINTR);
    return n;
}

} // namespace

// Counts line ends between offset and size, so a last line still being written is not counted:
// "a\nb\nc" gives 2. Reading in blocks of 1 MiB keeps memory flat for a large log. A read error or
// an early end of file stops the count at what was found so far.
qint64 countLinesFrom(int fd, qint64 offset, qint64 size) {
    QByteArray buffer(1024 * 1024, Qt::Uninitialized);
    qint64 count = 0;
    for (qint64 at = offset; at < size;) {
        const ssize_t n =
            preadAll(fd, buffer.data(), size_t(std::min<qint64>(buffer.size(), size - at)), at);
        if (n <= 0) {
            break;
        }
        count += std::count(buffer.constData(), buffer.constData() + n, '\n');
        at += n;
    }
    return count;
}

LogShipper::LogShipper(QString logPath, QString conninfo, QObject* parent)
    : QObject(parent), logPath_(std::move(logPath)), conninfo_(std::move(conninfo)), timer_(this) {
    qRegisterMetaType<tqx::ShipStatus>();
    // Single shot: tick() arms the next run itself once a pass has ended, with a delay that
    // depends on the outcome.
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, &LogShipper::tick);
    status_.since = wallClockUtc();
}

// Closing the descriptor also gives up the flock, which lets another shipper take over.
LogShipper::~LogShipper() {
    if (lockFd_ >= 0) {
        ::close(lockFd_);
    }
}

// Repeating Waiting keeps the old start time, so retries do not make an outage look recent. Any
// other state takes the time passed in and drops the problem text. Each call emits, changed or
// not.
void LogShipper::setStatus(ShipStatus::State state, const QDateTime& since) {
    status_.totals = totals_;
    const bool changed = status_.state != state;
    status_.state = state;
    if (changed || state != ShipStatus::State::Waiting) {
        status_.since = since;
    }
    if (state != ShipStatus::State::Waiting) {
        status_.problem.clear();
    }
    emit statusChanged(status_);
}

// Always returns false, so callers can write "return fail(...)". After an abort it stays silent,
// as the error is then a consequence of the shutdown. The status goes out on each failure, but the
// message only when its text differs from the last one told, so retrying does not repeat it.
bool LogShipper::fail(const QString& problem) {
    if (aborted_) {
        return false;
    }
    const bool wasWaiting = status_.state == ShipStatus::State::Waiting;
    status_.problem = problem;
    setStatus(ShipStatus::State::Waiting, wasWaiting ? status_.since : wallClockUtc());
    if (problem != toldProblem_) {
        toldProblem_ = problem;
        emit message(QStringLiteral("%1: %2. The records wait in the log and are sent when this "
                                    "is put right; retrying.")
                         .arg(logPath_, problem));
    }
    return false;
}

// Returns 0 when the lock is held, including from an earlier call, and otherwise the errno.
// LOCK_NB makes a lock held elsewhere return EWOULDBLOCK at once instead of blocking the caller.
int LogShipper::tryLock() {
    if (lockFd_ >= 0) {
        return 0;
    }
    const QByteArray path = QFile::encodeName(shipPositionPath(logPath_) + QStringLiteral(".lock"));
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        return errno;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved first, because close() may overwrite errno.
        const int error = errno;
        ::close(fd);
        return error;
    }
    lockFd_ = fd;
    return 0;
}

// Asking is not free of effects: if the lock is available, this call takes it and keeps it until
// the shipper is destroyed.
bool LogShipper::anotherShipperHoldsLog() {
    return tryLock() == EWOULDBLOCK;
}

bool LogShipper::takeLock() {
    const int error = tryLock();
    status_.anotherShipper = error == EWOULDBLOCK;
    if (error == EWOULDBLOCK) {
        return fail(QStringLiteral("another program (tqxload-ship or a station) is sending this "
                                   "log already; this one takes over when it stops"));
    }
    if (error != 0) {
        return fail(
            QStringLiteral("the lock file %1.lock cannot be opened (%2)")
                .arg(shipPositionPath(logPath_), QString::fromLocal8Bit(std::strerror(error))));
    }
    return true;
}

// An open connection returns at once, so the schema, identity and record checks run once per
// connection. Each failing check therefore closes the connection first; left open, it would make
// the next attempt skip the checks. A mismatch is no failure: it only requests a restart and still
// returns true.
bool LogShipper::connectDatabase() {
    if (db_.isOpen()) {
        return true;
    }
    if (aborted_) {
        return false;
    }
    if (const QString problem = db_.open(conninfo_); !problem.isEmpty()) {
        return fail(db_.openFailureText(problem));
    }
    if (const QString problem = ensureRecordSchema(db_); !problem.isEmpty()) {
        db_.close();
        return fail(problem);
    }
    const DatabaseIdentity identity = readDatabaseIdentity(db_);
    if (!identity.problem.isEmpty()) {
        db_.close();
        return fail(
            QStringLiteral("the database's identity cannot be read (%1)").arg(identity.problem));
    }
    identity_ = identity.id;
    // A position at offset 0 without a last id has sent nothing, so there is no earlier database
    // to compare with.
    const bool sentBefore = position_.offset > 0 || !position_.lastId.isEmpty();
    // Positions written before databases had an identity name them by host and database.
    const bool namedByIdentity = position_.database.contains(QRegularExpression(
        QStringLiteral("^[0-9]+/[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$")));
    if (sentBefore && !position_.database.isEmpty() && !namedByIdentity) {
        startFromTop(QStringLiteral("the position kept for %1 does not say which database it "
                                    "was sent to (it was written by an older tqxload)")
                         .arg(db_.where()));
    } else if (sentBefore && !position_.database.isEmpty() && position_.database != identity_) {
        startFromTop(QStringLiteral("the database %1 is not the one this log was sent to before "
                                    "(another one, or one made anew)")
                         .arg(db_.where()));
    } else if (const QStringList ids = checkIds(); !ids.isEmpty()) {
        // Every (re)connection: a restore, or a promoted standby that lost the last commits.
        const std::optional<bool> has = databaseHasLoads(db_, ids);
        if (!has) {
            db_.close();
            return fail(QStringLiteral("the database cannot say which records it holds"));
        }
        if (!*has) {
            startFromTop(QStringLiteral("the database %1 lacks records sent to it before "
                                        "(restored from an earlier backup, or a standby "
                                        "promoted before it had them all?)")
                             .arg(db_.where()));
        }
    }
    return true;
}

// Joins both id lists without duplicates: inserted a, b and recent b, c give a, b, c. An empty
// result means there is nothing to check.
QStringList LogShipper::checkIds() const {
    QStringList ids = position_.insertedIds;
    for (const QString& id : position_.recentIds) {
        if (!ids.contains(id)) {
            ids << id;
        }
    }
    // A position from before these were kept has the last id alone (which may be a row the
    // database refused, so it is not used where the others are).
    if (ids.isEmpty() && !position_.lastId.isEmpty()) {
        ids << position_.lastId;
    }
    return ids;
}

// Only raises the flag. shipAvailable() does the reset at a point where it can drop the open file
// and begin its loop again.
void LogShipper::startFromTop(const QString& why) {
    emit message(QStringLiteral("%1: %2; sending the log again from its beginning, with its "
                                "rotated files. Records the database has already are not "
                                "counted twice.")
                     .arg(logPath_, why));
    restart_ = true;
}

// One pass: take the lock, read the position once, then send file after file until the log itself
// is sent. True means all is sent; false means the pass ended early, and the state stays as it is
// for a later call.
bool LogShipper::shipAvailable() {
    if (!takeLock()) {
        return false;
    }
    bool firstRun = false;
    if (!positionRead_) {
        // Has to be looked up before the position is read and written, as the file's absence is
        // what marks a first run.
        firstRun = !QFileInfo::exists(shipPositionPath(logPath_));
        if (const QString problem = readShipPosition(shipPositionPath(logPath_), position_);
            !problem.isEmpty()) {
            return fail(problem);
        }
        positionRead_ = true;
        if (firstRun) {
            // Rotated before any shipper came: those records are due too, oldest first.
            queue_ = rotatedLogs(logPath_);
        }
    }
    // One file after another: a rotated one to its end, then the next, up to the log.
    for (int files = 0; files < 10000; ++files) {
        // openFile() can succeed and still leave no file, when there is no log yet; the code below
        // handles that case.
        if (!file_ && !openFile()) {
            return false;
        }
        if (firstRun && file_) {
            // Marked at once, sent or not: the log's own rotation keeps what a position
            // names until the shipper has moved past it.
            firstRun = false;
            position_.firstLineSha256 = firstLineHash(file_->fd);
            position_.modifiedNs = modifiedNsOf(file_->fd);
            if (const QString problem = writeShipPosition(shipPositionPath(logPath_), position_);
                !problem.isEmpty()) {
                return fail(problem);
            }
        }
        if (!file_) {
            // No load yet; still make sure the database is there, so that its absence shows.
            if (!connectDatabase()) {
                return false;
            }
            if (!restart_) {
                status_.waiting = 0;
                setStatus(ShipStatus::State::UpToDate, status_.since);
                return true;
            }
        }
        Look look;
        if (file_ && !lookAtFile(look)) {
            return false;
        }
        // The log was cut or replaced if it is shorter than the position or begins with another
        // line. With a position of 5000, a size of 1200 shows it at once; a new log already grown
        // past 5000 is caught by the hash of its first line.
        if (file_ && look.isLog && position_.offset > 0 &&
            (look.size < position_.offset ||
             firstLineHash(file_->fd) != position_.firstLineSha256)) {
            followCut(look);
            if (!file_) {
                continue; // rotated files first
            }
            // The earlier look describes the file before the cut was handled, so it is taken
            // again.
            if (!lookAtFile(look)) {
                return false;
            }
        }
        // Nothing new and still connected: the pass ends without a query, and the status is
        // emitted only when it changes. Without a connection it goes on, so that a lost database
        // is noticed even while the log is idle.
        if (file_ && look.isLog && look.size == position_.offset && db_.isOpen() && !restart_) {
            lastSize_ = look.size;
            if (status_.state != ShipStatus::State::UpToDate) {
                status_.waiting = 0;
                setStatus(ShipStatus::State::UpToDate, wallClockUtc());
            }
            return true;
        }
        // Counted before connecting, so that a failed connection reports how many records wait.
        if (file_) {
            lastSize_ = look.size;
            status_.waiting = countLinesFrom(file_->fd, position_.offset, look.size);
        }
        if (!connectDatabase()) {
            emit statusChanged(status_);
            return false;
        }
        // Carries out what startFromTop() asked for. The kept ids go too: left in place, the next
        // connection would check them against a database that may not hold them yet and restart
        // again.
        if (restart_) {
            restart_ = false;
            file_.reset();
            queue_ = rotatedLogs(logPath_);
            resetFile(0, 0);
            position_.lastId.clear();
            position_.recentIds.clear();
            position_.insertedIds.clear();
            continue;
        }
        // Read before setStatus() replaces the state it tests.
        const bool recovering = status_.state == ShipStatus::State::Waiting;
        setStatus(ShipStatus::State::Sending, wallClockUtc());
        if (recovering && !toldProblem_.isEmpty()) {
            emit message(QStringLiteral("%1: sending again (%2 records waited).")
                             .arg(logPath_)
                             .arg(status_.waiting));
        }
        // Forgotten once sending resumes, so that the same problem is told anew if it returns.
        toldProblem_.clear();
        if (!shipFile(look)) {
            return false;
        }
        // The live log is the last in line; other files fall through and make room for the next.
        if (look.isLog) {
            break;
        }
        // Renamed away (no writer adds to it any more) or a rotated file: it is done.
        if (position_.offset < look.size) {
            emit message(QStringLiteral("%1: its last %2 bytes have no line end (a record cut "
                                        "short); skipped them.")
                             .arg(filePath_)
                             .arg(look.size - position_.offset));
        }
        // Whatever was rotated since this file was last written is next, however many.
        queueRotatedSince(modifiedNsOf(file_->fd), look.device, look.inode);
        // Closed only now, since the call above reads the modification time through its
        // descriptor. The next file starts from offset 0.
        file_.reset();
        resetFile(0, 0);
    }
    status_.waiting = 0;
    setStatus(ShipStatus::State::UpToDate, wallClockUtc());
    return true;
}

// Counts without taking the lock or asking the database: the rest of the open file, the queued
// files whole, and the log where it is not the open file.
qint64 LogShipper::recountWaiting() {
    if (!positionRead_ && readShipPosition(shipPositionPath(logPath_), position_).isEmpty()) {
        positionRead_ = true;
    }
    // With a position of 500 in the same inode, a file of 800 bytes is counted from 500, but one
    // of 300 from 0. A file that cannot be opened counts as 0.
    const auto linesOf = [](const QString& path, qint64 from, std::optional<qint64> inode) {
        const FileDescriptor file(
            ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC));
        struct stat st {};
        if (file.fd < 0 || ::fstat(file.fd, &st) != 0) {
            return qint64(0);
        }
        // A position names its file by inode: another file, or one cut shorter, is whole.
        const bool same = inode && qint64(st.st_ino) == *inode && qint64(st.st_size) >= from;
        return countLinesFrom(file.fd, same ? from : 0, qint64(st.st_size));
    };
    qint64 waiting = 0;
    if (file_) {
        struct stat st {};
        if (::fstat(file_->fd, &st) == 0) {
            waiting += countLinesFrom(file_->fd, position_.offset, qint64(st.st_size));
        }
    }
    for (const RotatedLog& r : std::as_const(queue_)) {
        waiting += linesOf(r.path, 0, std::nullopt);
    }
    // Without an open file the position may refer to the log, so its inode decides. While another
    // path is open, the position belongs to that one and the log counts whole.
    if (!file_) {
        waiting += linesOf(logPath_, position_.offset, position_.inode);
    } else if (filePath_ != logPath_) {
        waiting += linesOf(logPath_, 0, std::nullopt);
    }
    status_.waiting = waiting;
    status_.totals = totals_;
    emit statusChanged(status_);
    return waiting;
}

// A zero delay runs the first pass from the event loop, not inside this call.
void LogShipper::follow() {
    failures_ = 0;
    timer_.start(0);
}

void LogShipper::stop() {
    timer_.stop();
}

// The flag is set before the connection is shut down, so that the error this causes finds it in
// fail() and is not reported.
void LogShipper::abort() {
    aborted_ = true;
    db_.shutDown();
}

// After an abort the timer is not armed again, which ends the following.
void LogShipper::tick() {
    if (aborted_) {
        return;
    }
    if (shipAvailable()) {
        failures_ = 0;
        timer_.start(pollMs_);
        return;
    }
    // Doubles from one second: 1000, 2000, 4000 ms and so on, up to maxBackoffMs_. The shift stops
    // at 16 because 1000 << 16 still fits an int, while an unbounded shift would overflow in a
    // long outage.
    const int delay = std::min(maxBackoffMs_, 1000 << std::min(failures_, 16));
    ++failures_;
    timer_.start(delay);
}

} // namespace tqx
