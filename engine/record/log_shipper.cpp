/*
 * Sends the log's records to the database in batches and keeps a position file that says how far
 * it got. The timer runs tick, which calls shipAvailable; that takes the lock, chooses the file
 * (rotated ones first, then the log), connects, and lets shipFile read and send. sendBatch moves
 * the position only after the insert has succeeded, so an interruption sends records twice rather
 * than losing them, and the table's key keeps one of each. A failure goes through fail, which
 * reports it and returns false up to tick, and tick tries again after a growing delay.
 */
#include "record/log_shipper.h"

#include "record/database_identity.h"
#include "record/load_row.h"
#include "record/log_lines.h"
#include "record/record_schema.h"
#include "record/rotated_logs.h"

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

// The two column lists must keep the same order, since the values are matched by place. A row
// whose id is already in the table is passed over without an error, and the affected row count is
// how countInserted notices it.
const char* const kInsert =
    "INSERT INTO loads (id, started_at, ended_at, host, user_name, slot, device, usb, "
    "firmware_path, firmware_size, firmware_sha256, firmware_changed, firmware_signature, baud, "
    "outcome, exit_code, signal, seconds, bytes_sent, lines_sent, message, trace, device_text, "
    "record, station, unit_serial, unit_serial_source) "
    "SELECT id, started_at, ended_at, host, user_name, slot, device, usb, firmware_path, "
    "firmware_size, firmware_sha256, firmware_changed, firmware_signature, baud, outcome, "
    "exit_code, signal, seconds, bytes_sent, lines_sent, message, trace, device_text, record, "
    "station, unit_serial, unit_serial_source "
    "FROM jsonb_populate_recordset(NULL::loads, $1::jsonb) "
    "ON CONFLICT DO NOTHING"; // the id is the one key; naming it would need SELECT on it

// Repeats the read only when a signal interrupts it. It can return fewer bytes than asked for, so
// a caller has to go on from the count returned.
ssize_t preadAll(int fd, char* to, size_t size, off_t at) {
    ssize_t n = -1;
    do {
        n = ::pread(fd, to, size, at);
    } while (n < 0 && errno == EINTR);
    return n;
}

QByteArray jsonArray(const QList<QByteArray>& objects) {
    // Two brackets, and one byte for a comma after each object. Objects of 3 and 4 bytes reserve
    // 11 and use 10. An empty list gives [].
    qsizetype size = 2;
    for (const QByteArray& o : objects) {
        size += o.size() + 1;
    }
    QByteArray out;
    out.reserve(size);
    out += '[';
    for (const QByteArray& o : objects) {
        if (out.size() > 1) {
            out += ',';
        }
        out += o;
    }
    out += ']';
    return out;
}

} // namespace

// offset + bytes and firstLine + lines are where the next batch starts. Empty and skipped lines
// count in both although they give no row, so a batch without rows can still move the position
// forward.
struct LogShipper::Batch {
    Batch(qint64 from, qint64 linesBefore) : offset(from), firstLine(linesBefore) {}

    qint64 offset = 0;      // where in the log it begins
    qint64 firstLine = 0;   // the number of the line before it
    QList<QByteArray> rows; // each the JSON text of one row's columns
    QList<qint64> rowLines; // the log line of each row, for messages
    QString lastId;         // of the last row
    qint64 bytes = 0;       // consumed from offset on, line ends included
    qint64 lines = 0;
    qint64 skipped = 0; // lines that are not records
    QStringList notes;  // told once the batch is sent, so never twice for one line
};

// Counts line ends, so an unfinished record at the end is not counted. A read error, or a file
// that has become shorter, ends the count early with what was found so far.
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
    // Lets a ShipStatus travel through a queued connection, as between threads.
    qRegisterMetaType<tqx::ShipStatus>();
    // tick starts the timer again when it is done, so a slow run is not followed at once by ticks
    // that piled up.
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, &LogShipper::tick);
    status_.since = QDateTime::currentDateTimeUtc();
}

LogShipper::~LogShipper() {
    // Closing the descriptor also gives up the flock taken in tryLock, and another shipper can
    // take over.
    if (lockFd_ >= 0) {
        ::close(lockFd_);
    }
}

void LogShipper::setStatus(ShipStatus::State state, const QDateTime& since) {
    status_.totals = totals_;
    const bool changed = status_.state != state;
    status_.state = state;
    // While one wait lasts, since stays at its beginning, even when the problem changes. Any other
    // state takes the time it is given.
    if (changed || state != ShipStatus::State::Waiting) {
        status_.since = since;
    }
    if (state != ShipStatus::State::Waiting) {
        status_.problem.clear();
    }
    emit statusChanged(status_);
}

// The result is false in all cases, so that callers can report and leave in one statement. After
// abort() nothing is reported, since failures are then expected.
bool LogShipper::fail(const QString& problem) {
    if (aborted_) {
        return false;
    }
    const bool wasWaiting = status_.state == ShipStatus::State::Waiting;
    status_.problem = problem;
    setStatus(ShipStatus::State::Waiting,
              wasWaiting ? status_.since : QDateTime::currentDateTimeUtc());
    // The same problem is told once, however many retries meet it. shipAvailable clears
    // toldProblem_ when sending resumes, so the problem is told again if it comes back later.
    if (problem != toldProblem_) {
        toldProblem_ = problem;
        emit message(QStringLiteral("%1: %2. The records wait in the log and are sent when this "
                                    "is put right; retrying.")
                         .arg(logPath_, problem));
    }
    return false;
}

// Returns 0 or an errno; a lock held already counts as success, so this can be called on every
// run. The lock is on a file of its own because appends to the log take an exclusive lock on the
// log itself and would be blocked.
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
        // Kept before close(), which may change errno.
        const int error = errno;
        ::close(fd);
        return error;
    }
    lockFd_ = fd;
    return 0;
}

// A free lock is taken and kept by this question. False can therefore mean that this object now
// holds the log, or that the lock file could not be opened.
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

// Opens the connection, checks the schema and compares the database with the one the position was
// written for. True means connected, not that the position still applies: the caller has to look
// at restart_ as well. A connection already open is not checked again.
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
    // Closed again on a failure here and below, because an open connection returns at the top and
    // the next try would skip these checks.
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
    const bool sentBefore = position_.offset > 0 || !position_.lastId.isEmpty();
    // Positions written before databases had an identity name them by host and database.
    const bool namedByIdentity = position_.database.contains(QRegularExpression(
        QStringLiteral("^[0-9]+/[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$")));
    // The pattern wants digits, a slash and a lower-case UUID, so a position that names db1/loads
    // does not match and the log is sent from its beginning.
    if (sentBefore && !position_.database.isEmpty() && !namedByIdentity) {
        startFromTop(QStringLiteral("the position kept for %1 does not say which database it "
                                    "was sent to (it was written by an older tqxload)")
                         .arg(db_.where()));
    } else if (sentBefore && !position_.database.isEmpty() && position_.database != identity_) {
        startFromTop(QStringLiteral("the database %1 is not the one this log was sent to before "
                                    "(another one, or one made anew)")
                         .arg(db_.where()));
    } else if (!position_.lastId.isEmpty()) {
        const std::optional<bool> has = databaseHasLoad(db_, position_.lastId);
        // No answer is not the same as "not there". The position is kept and the question asked
        // again on the next run; only a definite no starts the log over.
        if (!has) {
            db_.close();
            return fail(QStringLiteral("the database cannot say which records it holds"));
        }
        if (!*has) {
            startFromTop(QStringLiteral("the database %1 lacks the last record sent to it "
                                        "(restored from an earlier backup?)")
                             .arg(db_.where()));
        }
    }
    return true;
}

void LogShipper::startFromTop(const QString& why) {
    emit message(QStringLiteral("%1: %2; sending the log again from its beginning, with its "
                                "rotated files. Records the database has already are not "
                                "counted twice.")
                     .arg(logPath_, why));
    // Only a flag: shipAvailable does the reset, so file and position stay usable for whoever
    // called connectDatabase.
    restart_ = true;
}

bool LogShipper::readBatch(LogLineReader& reader, qint64 end, Batch& batch) {
    LogLine line;
    // The limit is on rows, so lines without a record don't use it up. The size test has to come
    // first: next() consumes a line, and a full batch would lose it.
    while (batch.rows.size() < batchLines_ && reader.next(end, line)) {
        LoadLineReading reading = readLoadLine(line, filePath_);
        batch.notes << reading.notes;
        if (reading.skipped) {
            ++batch.skipped;
        }
        if (!reading.record) {
            continue;
        }
        const ParsedLoadLine& parsed = *reading.record;
        batch.rows.append(parsed.row.columns);
        batch.rowLines.append(line.number);
        batch.lastId = parsed.row.id.toString(QUuid::WithoutBraces);
    }
    // next() answers false both at the end and on a read error; this tells them apart.
    if (reader.error() != 0) {
        return fail(QStringLiteral("the log cannot be read (%1)")
                        .arg(QString::fromLocal8Bit(std::strerror(reader.error()))));
    }
    batch.bytes = reader.offset() - batch.offset;
    batch.lines = reader.lines() - batch.firstLine;
    return true;
}

bool LogShipper::countInserted(const Batch& batch, const PgResult& r) {
    if (!r.ok()) {
        lastState_ = r.sqlState();
        lastText_ = r.errorText();
        return false;
    }
    // Rows not inserted had their id in the table. Of 500 rows with 480 inserted, sent grows by
    // 480 and already by 20. On failure the error is kept for sendBatch, which decides what to do
    // next.
    totals_.sent += r.affectedRows();
    totals_.already += batch.rows.size() - r.affectedRows();
    return true;
}

bool LogShipper::insertRows(const Batch& batch, bool oneByOne) {
    if (!oneByOne) {
        // One statement is its own transaction: all of the batch or none of it.
        return countInserted(batch, db_.exec(kInsert, {jsonArray(batch.rows)}));
    }
    const auto failed = [this](const PgResult& r) {
        lastState_ = r.sqlState();
        lastText_ = r.errorText();
        return false;
    };
    if (const PgResult r = db_.exec("BEGIN"); !r.ok()) {
        return failed(r);
    }
    // A row the database refuses (a value no column takes) is skipped on its own.
    qint64 taken = 0;
    // Counts and messages wait here until COMMIT succeeds, since a transaction that fails leaves
    // none of its rows behind.
    qint64 refused = 0;
    QStringList told;
    for (qsizetype i = 0; i < batch.rows.size(); ++i) {
        // In PostgreSQL a failed statement blocks the rest of its transaction. Going back to the
        // savepoint undoes the one row and lets the others continue.
        db_.exec("SAVEPOINT one_row");
        const PgResult r = db_.exec(kInsert, {jsonArray({batch.rows.at(i)})});
        if (r.ok()) {
            db_.exec("RELEASE SAVEPOINT one_row");
            taken += r.affectedRows();
            continue;
        }
        // Anything but a bad value, such as a lost connection or a missing right, would hit the
        // other rows too, so the whole run is given up instead of skipping rows.
        if (!isDataError(r.sqlState())) {
            db_.exec("ROLLBACK");
            return failed(r);
        }
        db_.exec("ROLLBACK TO SAVEPOINT one_row");
        ++refused;
        told << QStringLiteral("%1, line %2: skipped, the database refuses it (%3).")
                    .arg(logPath_)
                    .arg(batch.rowLines.at(i))
                    .arg(r.errorText());
    }
    if (const PgResult r = db_.exec("COMMIT"); !r.ok()) {
        return failed(r);
    }
    for (const QString& text : told) {
        emit message(text);
    }
    totals_.sent += taken;
    // Of 10 rows with 1 refused and 6 inserted, the remaining 3 were there before.
    totals_.already += batch.rows.size() - refused - taken;
    totals_.skipped += refused;
    return true;
}

// Rows the database had already are either sent twice (a kill, an outage, a restored
// database) or a different record under a used id; the latter are kept aside and told.
bool LogShipper::keepConflicts(const Batch& batch) {
    constexpr const char* kKeep = "SELECT tqxload_keep_conflicts($1::jsonb)";
    QStringList kept;
    const auto take = [&kept](const PgResult& r) {
        for (int i = 0; i < r.rows(); ++i) {
            kept << QString::fromUtf8(r.value(i, 0));
        }
    };
    const PgResult r = db_.exec(kKeep, {jsonArray(batch.rows)});
    if (r.ok()) {
        take(r);
    } else if (isDataError(r.sqlState())) {
        // The rows the database refused are not in it; the others are compared one by one.
        for (const QByteArray& row : batch.rows) {
            const PgResult one = db_.exec(kKeep, {jsonArray({row})});
            if (one.ok()) {
                take(one);
            } else if (!isDataError(one.sqlState())) {
                lastState_ = one.sqlState();
                lastText_ = one.errorText();
                return false;
            }
        }
    } else {
        lastState_ = r.sqlState();
        lastText_ = r.errorText();
        return false;
    }
    if (kept.isEmpty()) {
        return true;
    }
    const qsizetype count = kept.size();
    // The message names at most five ids: with 8 conflicts it lists five and then "3 more".
    QStringList ids = kept.mid(0, 5);
    if (count > ids.size()) {
        ids << QStringLiteral("%1 more").arg(count - ids.size());
    }
    totals_.conflicts += count;
    emit message(QStringLiteral("%1: %2 record(s) carry an id that %3 already holds for another "
                                "record (%4); kept in its table load_conflicts, where the report "
                                "counts them. Two loads were given one id: look at what gave it.")
                     .arg(logPath_)
                     .arg(count)
                     .arg(db_.where(), ids.join(QStringLiteral(", "))));
    return true;
}

// With sentAlready the insert is on its way and its result has to be fetched before the connection
// takes another statement. Failures are then met in order: a lost connection gets one new try, a
// bad value leads to inserting row by row, and anything else is reported with the position left
// where it was.
bool LogShipper::sendBatch(const Batch& batch, bool sentAlready) {
    if (!batch.rows.isEmpty()) {
        const qint64 alreadyBefore = totals_.already;
        bool sent = sentAlready ? countInserted(batch, db_.result()) : insertRows(batch, false);
        if (!sent && !db_.isOpen()) {
            // The server may have closed a connection left idle: one fresh try.
            db_.close();
            // This repeats the database checks and has reported its own failure. If the lost
            // connection had stored the batch after all, the key passes those rows over in the
            // second insert.
            if (!connectDatabase()) {
                return false;
            }
            sent = insertRows(batch, false);
        }
        // One value the database can't take fails the whole statement, good rows included.
        if (!sent && isDataError(lastState_)) {
            sent = insertRows(batch, true);
        }
        if (!sent) {
            if (!db_.isOpen()) {
                db_.close();
                return fail(QStringLiteral("the database cannot be reached (%1)").arg(lastText_));
            }
            if (isPrivilegeError(lastState_)) {
                const QString role = db_.identifier(db_.userName());
                return fail(QStringLiteral("role %1 may not add records to the table loads in %2 "
                                           "(%3); the database's administrator can allow it "
                                           "with: %4")
                                .arg(role, db_.where(), lastText_, grantToLoaders(role)));
            }
            return fail(QStringLiteral("the database refuses the records (%1)").arg(lastText_));
        }
        // Without rows that were there already there is nothing to compare, which spares a
        // statement for the usual batch.
        if (totals_.already > alreadyBefore && !keepConflicts(batch)) {
            if (!db_.isOpen()) {
                db_.close();
                return fail(QStringLiteral("the database cannot be reached (%1)").arg(lastText_));
            }
            return fail(QStringLiteral("the records whose ids the database already holds cannot "
                                       "be compared with its own (%1)")
                            .arg(lastText_));
        }
    }
    // Only now is the batch safe in the database: move on past it.
    if (position_.firstLineSha256.isEmpty()) {
        // shipAvailable compares this hash with the file's first line to notice a log that was
        // replaced or cut.
        position_.firstLineSha256 = firstLineHash(file_->fd);
    }
    position_.offset = batch.offset + batch.bytes;
    position_.lines = batch.firstLine + batch.lines;
    position_.database = identity_;
    // A batch of skipped lines has no id. The earlier one is kept, because connectDatabase asks
    // the database for the last record really sent.
    if (!batch.lastId.isEmpty()) {
        position_.lastId = batch.lastId;
    }
    totals_.skipped += batch.skipped;
    for (const QString& text : batch.notes) {
        emit message(text);
    }
    // Written after the insert on purpose: a crash between the two sends the batch once more,
    // which the key absorbs, while the other order would lose it.
    if (const QString problem = writeShipPosition(shipPositionPath(logPath_), position_);
        !problem.isEmpty()) {
        return fail(problem);
    }
    return true;
}

// Sends from the position up to look.size, so records appended meanwhile wait for a later run.
// False means that reading or sending failed and was reported.
bool LogShipper::shipFile(const Look& look) {
    // While the database takes one batch, the next is read: the two work side by side.
    LogLineReader reader(file_->fd, position_.offset, position_.lines);
    Batch batch(position_.offset, position_.lines);
    if (!readBatch(reader, look.size, batch)) {
        return false;
    }
    // Lines, not rows: a batch made up of skipped lines still has to move the position.
    while (batch.lines > 0) {
        // When the statement can't be sent, this is false and sendBatch runs the insert itself.
        const bool sentAlready =
            !batch.rows.isEmpty() && db_.send(kInsert, {jsonArray(batch.rows)});
        Batch next(batch.offset + batch.bytes, batch.firstLine + batch.lines);
        if (!readBatch(reader, look.size, next)) {
            // The outstanding result is collected so that the connection can be used again; the
            // position does not move.
            if (sentAlready) {
                db_.result(); // sent again next time, and the key keeps it once
            }
            return false;
        }
        if (!sendBatch(batch, sentAlready)) {
            // Counted afresh from the position, since the batch may have failed before or after
            // moving it.
            status_.waiting = countLinesFrom(file_->fd, position_.offset, look.size);
            emit statusChanged(status_);
            return false;
        }
        status_.waiting = std::max<qint64>(0, status_.waiting - batch.lines);
        emit statusChanged(status_);
        batch = std::move(next);
    }
    return true;
}

// Works through the files until the log itself is done. True means everything up to the size last
// looked at is sent, or that there is no log yet; false means a failure that has been reported.
bool LogShipper::shipAvailable() {
    if (!takeLock()) {
        return false;
    }
    bool firstRun = false;
    if (!positionRead_) {
        // Has to be asked before a position is written below, because afterwards the first run
        // can't be told from a later one.
        firstRun = !QFileInfo::exists(shipPositionPath(logPath_));
        if (const QString problem = readShipPosition(shipPositionPath(logPath_), position_);
            !problem.isEmpty()) {
            return fail(problem);
        }
        positionRead_ = true;
        if (firstRun) {
            // Rotated before any shipper came: those records are due too, oldest first.
            for (const RotatedLog& r : rotatedLogs(logPath_)) {
                queue_ << r.path;
            }
        }
    }
    // One file after another: a rotated one to its end, then the next, up to the log.
    for (int files = 0; files < 10000; ++files) {
        // openFile can succeed without a file, when no log exists yet; that is why file_ is tested
        // again below.
        if (!file_ && !openFile()) {
            return false;
        }
        if (firstRun && file_) {
            // Marked at once, sent or not: the log's own rotation keeps what a position
            // names until the shipper has moved past it.
            firstRun = false;
            position_.firstLineSha256 = firstLineHash(file_->fd);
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
            // With a restart due the pass goes on without a file, down to the branch that queues
            // the rotated logs again.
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
        // Two signs that the log is no longer the file the position was kept for: it is shorter
        // (position 5000, size 1200) or its first line differs. At offset 0 nothing has been sent
        // that could be skipped wrongly. The file is looked at again afterwards because followCut
        // may have changed what is read.
        if (file_ && look.isLog && position_.offset > 0 &&
            (look.size < position_.offset ||
             firstLineHash(file_->fd) != position_.firstLineSha256)) {
            followCut(look);
            if (!lookAtFile(look)) {
                return false;
            }
        }
        // The usual idle run ends here without a statement to the database. If the connection is
        // closed the pass goes on instead, so that a missing database shows even when nothing
        // waits.
        if (file_ && look.isLog && look.size == position_.offset && db_.isOpen() && !restart_) {
            lastSize_ = look.size;
            if (status_.state != ShipStatus::State::UpToDate) {
                status_.waiting = 0;
                setStatus(ShipStatus::State::UpToDate, QDateTime::currentDateTimeUtc());
            }
            return true;
        }
        if (file_) {
            lastSize_ = look.size;
            // Counted before connecting, so that the status of a failed connection already says
            // how many records wait.
            status_.waiting = countLinesFrom(file_->fd, position_.offset, look.size);
        }
        if (!connectDatabase()) {
            emit statusChanged(status_);
            return false;
        }
        // Everything that points into the old run goes: the open file, the queue and the position.
        // With lastId left in place, a later reconnect would ask for a record that may not have
        // been sent again yet.
        if (restart_) {
            restart_ = false;
            file_.reset();
            queue_.clear();
            for (const RotatedLog& r : rotatedLogs(logPath_)) {
                queue_ << r.path;
            }
            resetFile(0, 0);
            position_.lastId.clear();
            continue;
        }
        // Read before setStatus, which overwrites the state.
        const bool recovering = status_.state == ShipStatus::State::Waiting;
        setStatus(ShipStatus::State::Sending, QDateTime::currentDateTimeUtc());
        if (recovering && !toldProblem_.isEmpty()) {
            emit message(QStringLiteral("%1: sending again (%2 records waited).")
                             .arg(logPath_)
                             .arg(status_.waiting));
        }
        toldProblem_.clear();
        if (!shipFile(look)) {
            return false;
        }
        // The log stays open for the next run, while any other file is finished and makes way for
        // the next one.
        if (look.isLog) {
            break;
        }
        // Renamed away (no writer adds to it any more) or a rotated file: it is done.
        if (position_.offset < look.size) {
            // In the log itself such bytes may be a record still being written and are left alone.
            // Here nothing will complete them: size 5000 with the position at 4900 means 100 bytes
            // given up.
            emit message(QStringLiteral("%1: its last %2 bytes have no line end (a record cut "
                                        "short); skipped them.")
                             .arg(filePath_)
                             .arg(look.size - position_.offset));
        }
        file_.reset();
        resetFile(0, 0);
    }
    status_.waiting = 0;
    setStatus(ShipStatus::State::UpToDate, QDateTime::currentDateTimeUtc());
    return true;
}

qint64 LogShipper::recountWaiting() {
    if (!positionRead_ && readShipPosition(shipPositionPath(logPath_), position_).isEmpty()) {
        positionRead_ = true;
    }
    // Opens the file on its own, leaving the shipper's descriptor as it is. A file that is missing
    // or can't be opened counts as 0 lines.
    const auto linesOf = [](const QString& path, qint64 from, std::optional<qint64> inode) {
        const FileDescriptor file(
            ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC));
        struct stat st {};
        if (file.fd < 0 || ::fstat(file.fd, &st) != 0) {
            return qint64(0);
        }
        // A position names its file by inode: another file, or one cut shorter, is whole.
        const bool same = inode && qint64(st.st_ino) == *inode && qint64(st.st_size) >= from;
        // With the position at 5000, the same file at 8000 bytes is counted from 5000; at 1200
        // bytes, or with another inode, from 0.
        return countLinesFrom(file.fd, same ? from : 0, qint64(st.st_size));
    };
    qint64 waiting = 0;
    if (file_) {
        struct stat st {};
        if (::fstat(file_->fd, &st) == 0) {
            waiting += countLinesFrom(file_->fd, position_.offset, qint64(st.st_size));
        }
    }
    for (const QString& path : std::as_const(queue_)) {
        waiting += linesOf(path, 0, std::nullopt);
    }
    // The log is added only when it is not the open file, which was counted above, so no line
    // counts twice. While a rotated file is open the position belongs to that one, and the whole
    // log waits.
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

// The timer runs tick from the event loop, not within this call. Clearing failures_ makes the
// retry delays start at one second again.
void LogShipper::follow() {
    failures_ = 0;
    timer_.start(0);
}

// Position, lock and connection are kept, so that follow() can go on from there.
void LogShipper::stop() {
    timer_.stop();
}

void LogShipper::abort() {
    // Set before the connection is shut down, so that fail() stays quiet about the error this
    // causes and connectDatabase does not open a new one. From then on tick returns without
    // starting the timer.
    aborted_ = true;
    db_.shutDown();
}

void LogShipper::tick() {
    if (aborted_) {
        return;
    }
    if (shipAvailable()) {
        failures_ = 0;
        timer_.start(pollMs_);
        return;
    }
    // Waits 1, 2, 4, 8 seconds and so on, up to maxBackoffMs_. The shift is held at 16, where 1000
    // << 16 is 65,536,000 and still fits an int; an unlimited one would overflow during a long
    // outage.
    const int delay = std::min(maxBackoffMs_, 1000 << std::min(failures_, 16));
    ++failures_;
    timer_.start(delay);
}

} // namespace tqx
