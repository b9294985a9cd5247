#include "record/log_shipper.h"

#include "record/file_descriptor.h"
#include "record/load_row.h"
#include "record/record_schema.h"

#include <QFile>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tqx {

namespace {

// A record is well under a kilobyte; a "line" past this is damage, not a record.
constexpr qint64 kReadChunk = 4 * 1024 * 1024;

const char* const kInsert =
    "INSERT INTO loads (id, started_at, ended_at, host, user_name, slot, device, usb, "
    "firmware_path, firmware_size, firmware_sha256, firmware_changed, firmware_signature, baud, "
    "outcome, exit_code, signal, seconds, bytes_sent, lines_sent, message, trace, device_text, "
    "record) "
    "SELECT id, started_at, ended_at, host, user_name, slot, device, usb, firmware_path, "
    "firmware_size, firmware_sha256, firmware_changed, firmware_signature, baud, outcome, "
    "exit_code, signal, seconds, bytes_sent, lines_sent, message, trace, device_text, record "
    "FROM jsonb_populate_recordset(NULL::loads, $1::jsonb) "
    "ON CONFLICT (id) DO NOTHING";

ssize_t preadAll(int fd, char* to, size_t size, off_t at) {
    ssize_t n = -1;
    do {
        n = ::pread(fd, to, size, at);
    } while (n < 0 && errno == EINTR);
    return n;
}

// Shared lock while reading, so that no record is read half-appended.
struct SharedLock {
    int fd;
    explicit SharedLock(int f) : fd(f) {
        while (::flock(fd, LOCK_SH) != 0 && errno == EINTR) {
        }
    }
    ~SharedLock() { ::flock(fd, LOCK_UN); }
};

QByteArray jsonArray(const QList<QByteArray>& objects) {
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

struct LogShipper::Batch {
    Batch(qint64 from, qint64 linesBefore) : offset(from), firstLine(linesBefore) {}

    qint64 offset = 0;      // where in the log it begins
    qint64 firstLine = 0;   // the number of the line before it
    QList<QByteArray> rows; // each the JSON text of one row's columns
    QList<qint64> rowLines; // the log line of each row, for messages
    qint64 bytes = 0;       // consumed from offset on, line ends included
    qint64 lines = 0;
    qint64 skipped = 0; // lines that are not records
    QStringList notes;  // told once the batch is sent, so never twice for one line
};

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
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, &LogShipper::tick);
    status_.since = QDateTime::currentDateTimeUtc();
}

LogShipper::~LogShipper() {
    if (lockFd_ >= 0) {
        ::close(lockFd_);
    }
}

void LogShipper::setStatus(ShipStatus::State state, const QDateTime& since) {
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

bool LogShipper::fail(const QString& problem) {
    const bool wasWaiting = status_.state == ShipStatus::State::Waiting;
    status_.problem = problem;
    setStatus(ShipStatus::State::Waiting,
              wasWaiting ? status_.since : QDateTime::currentDateTimeUtc());
    if (problem != toldProblem_) {
        toldProblem_ = problem;
        emit message(QStringLiteral("%1: %2. The records wait in the log and are sent when this "
                                    "is put right; retrying.")
                         .arg(logPath_, problem));
    }
    return false;
}

bool LogShipper::takeLock() {
    if (lockFd_ >= 0) {
        return true;
    }
    const QByteArray path = QFile::encodeName(shipPositionPath(logPath_) + QStringLiteral(".lock"));
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        return fail(
            QStringLiteral("the lock file %1 cannot be opened (%2)")
                .arg(QFile::decodeName(path), QString::fromLocal8Bit(std::strerror(errno))));
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return fail(QStringLiteral("another program (tqxload-ship or a station) is sending this "
                                   "log already; this one takes over when it stops"));
    }
    lockFd_ = fd;
    return true;
}

bool LogShipper::connectDatabase() {
    if (db_.isOpen()) {
        return true;
    }
    if (const QString problem = db_.open(conninfo_); !problem.isEmpty()) {
        return fail(QStringLiteral("the database cannot be reached (%1)").arg(problem));
    }
    if (const QString problem = ensureRecordSchema(db_); !problem.isEmpty()) {
        db_.close();
        return fail(problem);
    }
    return true;
}

bool LogShipper::readBatch(int fd, qint64 size, Batch& batch) {
    // Enough for a batch of ordinary records; the whole chunk only when that holds no line end.
    const qint64 left = size - batch.offset;
    qint64 want = std::min({kReadChunk, left, std::max<qint64>(256 * 1024, batchLines_ * 2048)});
    QByteArray chunk;
    for (;;) {
        chunk.resize(want);
        ssize_t n = -1;
        {
            const SharedLock lock(fd);
            n = preadAll(fd, chunk.data(), size_t(want), off_t(batch.offset));
        }
        if (n < 0) {
            return fail(QStringLiteral("the log cannot be read (%1)")
                            .arg(QString::fromLocal8Bit(std::strerror(errno))));
        }
        chunk.truncate(n);
        if (chunk.contains('\n') || want >= std::min(kReadChunk, left)) {
            break;
        }
        want = std::min(kReadChunk, left);
    }
    qsizetype at = 0;
    while (batch.rows.size() < batchLines_) {
        const qsizetype end = chunk.indexOf('\n', at);
        if (end < 0) {
            break;
        }
        const qint64 lineNo = batch.firstLine + batch.lines + 1;
        const ParsedLoadLine parsed =
            parseLoadLine(QByteArrayView(chunk).sliced(at, end - at).trimmed().toByteArray());
        if (parsed.ok) {
            batch.rows.append(parsed.row.columns);
            batch.rowLines.append(lineNo);
            if (parsed.skipped > 0) {
                batch.notes << QStringLiteral("%1, line %2: the first %3 bytes are the rest of a "
                                              "record cut short; skipped them, sent the record "
                                              "after them.")
                                   .arg(logPath_)
                                   .arg(lineNo)
                                   .arg(parsed.skipped);
            }
        } else if (end > at) {
            ++batch.skipped;
            batch.notes << QStringLiteral("%1, line %2: skipped, %3.")
                               .arg(logPath_)
                               .arg(lineNo)
                               .arg(parsed.problem);
        }
        ++batch.lines;
        at = end + 1;
    }
    batch.bytes = at;
    if (batch.lines == 0 && chunk.size() == kReadChunk) {
        // No line end in a whole chunk: damage. Skip to the next line end, if there is one.
        qint64 from = batch.offset + chunk.size();
        while (from < size) {
            QByteArray more(std::min(kReadChunk, size - from), Qt::Uninitialized);
            const ssize_t m = preadAll(fd, more.data(), size_t(more.size()), off_t(from));
            if (m <= 0) {
                break;
            }
            const qsizetype end = more.left(m).indexOf('\n');
            if (end >= 0) {
                batch.bytes = from + end + 1 - batch.offset;
                batch.lines = 1;
                ++batch.skipped;
                batch.notes << QStringLiteral("%1, line %2: skipped, longer than any record.")
                                   .arg(logPath_)
                                   .arg(batch.firstLine + 1);
                break;
            }
            from += m;
        }
    }
    return true;
}

bool LogShipper::countInserted(const Batch& batch, const PgResult& r) {
    if (!r.ok()) {
        lastState_ = r.sqlState();
        lastText_ = r.errorText();
        return false;
    }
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
    qint64 refused = 0;
    QStringList told;
    for (qsizetype i = 0; i < batch.rows.size(); ++i) {
        db_.exec("SAVEPOINT one_row");
        const PgResult r = db_.exec(kInsert, {jsonArray({batch.rows.at(i)})});
        if (r.ok()) {
            db_.exec("RELEASE SAVEPOINT one_row");
            taken += r.affectedRows();
            continue;
        }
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
    totals_.already += batch.rows.size() - refused - taken;
    totals_.skipped += refused;
    return true;
}

bool LogShipper::sendBatch(const Batch& batch, bool sentAlready) {
    if (!batch.rows.isEmpty()) {
        bool sent = sentAlready ? countInserted(batch, db_.result()) : insertRows(batch, false);
        if (!sent && !db_.isOpen()) {
            // The server may have closed a connection left idle: one fresh try.
            db_.close();
            if (!connectDatabase()) {
                return false;
            }
            sent = insertRows(batch, false);
        }
        if (!sent && isDataError(lastState_)) {
            sent = insertRows(batch, true);
        }
        if (!sent) {
            if (!db_.isOpen()) {
                db_.close();
                return fail(QStringLiteral("the database cannot be reached (%1)").arg(lastText_));
            }
            if (isPrivilegeError(lastState_)) {
                return fail(QStringLiteral("role %1 may not add records to the tables loads and "
                                           "load_facts in %2 (%3); the database's administrator "
                                           "can allow it with: %4")
                                .arg(db_.userName(), db_.where(), lastText_,
                                     grantToLoaders(db_.userName())));
            }
            return fail(QStringLiteral("the database refuses the records (%1)").arg(lastText_));
        }
    }
    // Only now is the batch safe in the database: move on past it.
    const int fd = ::open(QFile::encodeName(logPath_).constData(), O_RDONLY | O_CLOEXEC);
    if (position_.firstLineSha256.isEmpty() && fd >= 0) {
        position_.firstLineSha256 = firstLineHash(fd);
    }
    if (fd >= 0) {
        ::close(fd);
    }
    position_.offset = batch.offset + batch.bytes;
    position_.lines = batch.firstLine + batch.lines;
    position_.database = db_.where();
    totals_.skipped += batch.skipped;
    for (const QString& text : batch.notes) {
        emit message(text);
    }
    if (const QString problem = writeShipPosition(shipPositionPath(logPath_), position_);
        !problem.isEmpty()) {
        return fail(problem);
    }
    return true;
}

bool LogShipper::shipAvailable() {
    if (!takeLock()) {
        return false;
    }
    const FileDescriptor log{::open(QFile::encodeName(logPath_).constData(), O_RDONLY | O_CLOEXEC)};
    if (log.fd < 0 && errno != ENOENT) {
        return fail(QStringLiteral("the log cannot be opened (%1)")
                        .arg(QString::fromLocal8Bit(std::strerror(errno))));
    }
    if (log.fd < 0) {
        // No load yet; still make sure the database is there, so that its absence shows.
        if (!connectDatabase()) {
            return false;
        }
        status_.waiting = 0;
        setStatus(ShipStatus::State::UpToDate, status_.since);
        return true;
    }
    struct stat st {};
    if (::fstat(log.fd, &st) != 0) {
        return fail(QStringLiteral("the log cannot be read (%1)")
                        .arg(QString::fromLocal8Bit(std::strerror(errno))));
    }
    const qint64 size = qint64(st.st_size);
    if (!positionRead_) {
        if (const QString problem = readShipPosition(shipPositionPath(logPath_), position_);
            !problem.isEmpty()) {
            return fail(problem);
        }
        positionRead_ = true;
    }
    if (size == position_.offset && qint64(st.st_ino) == position_.inode &&
        qint64(st.st_dev) == position_.device && db_.isOpen()) {
        if (status_.state != ShipStatus::State::UpToDate) {
            status_.waiting = 0;
            setStatus(ShipStatus::State::UpToDate, QDateTime::currentDateTimeUtc());
        }
        return true;
    }
    const bool sameLog = qint64(st.st_ino) == position_.inode &&
                         qint64(st.st_dev) == position_.device && size >= position_.offset &&
                         firstLineHash(log.fd) == position_.firstLineSha256;
    if (position_.offset > 0 && !sameLog) {
        emit message(QStringLiteral("%1 is not the log sent before (replaced or cut short): "
                                    "sending it from its beginning; records the database has "
                                    "already are not counted twice.")
                         .arg(logPath_));
        position_ = ShipPosition{};
    }
    position_.device = qint64(st.st_dev);
    position_.inode = qint64(st.st_ino);
    if (!connectDatabase()) {
        status_.waiting = countLinesFrom(log.fd, position_.offset, size);
        emit statusChanged(status_);
        return false;
    }
    if (!position_.database.isEmpty() && position_.database != db_.where()) {
        emit message(QStringLiteral("%1 was sent to %2 before; sending it to %3 from its "
                                    "beginning.")
                         .arg(logPath_, position_.database, db_.where()));
        position_ = ShipPosition{qint64(st.st_dev), qint64(st.st_ino), {}, 0, 0, {}};
    }
    const bool recovering = status_.state == ShipStatus::State::Waiting;
    status_.waiting = countLinesFrom(log.fd, position_.offset, size);
    setStatus(ShipStatus::State::Sending, QDateTime::currentDateTimeUtc());
    if (recovering && !toldProblem_.isEmpty()) {
        emit message(QStringLiteral("%1: sending again (%2 records waited).")
                         .arg(logPath_)
                         .arg(status_.waiting));
    }
    toldProblem_.clear();
    // While the database takes one batch, the next is read: the two work side by side.
    Batch batch(position_.offset, position_.lines);
    if (position_.offset < size && !readBatch(log.fd, size, batch)) {
        return false;
    }
    while (batch.lines > 0) {
        const bool sentAlready =
            !batch.rows.isEmpty() && db_.send(kInsert, {jsonArray(batch.rows)});
        Batch next(batch.offset + batch.bytes, batch.firstLine + batch.lines);
        if (next.offset < size && !readBatch(log.fd, size, next)) {
            if (sentAlready) {
                db_.result(); // sent again next time, and the key keeps it once
            }
            return false;
        }
        if (!sendBatch(batch, sentAlready)) {
            status_.waiting = countLinesFrom(log.fd, position_.offset, size);
            emit statusChanged(status_);
            return false;
        }
        status_.waiting = std::max<qint64>(0, status_.waiting - batch.lines);
        emit statusChanged(status_);
        batch = std::move(next);
    }
    status_.waiting = 0;
    setStatus(ShipStatus::State::UpToDate, QDateTime::currentDateTimeUtc());
    return true;
}

void LogShipper::follow() {
    failures_ = 0;
    timer_.start(0);
}

void LogShipper::stop() {
    timer_.stop();
}

void LogShipper::tick() {
    if (shipAvailable()) {
        failures_ = 0;
        timer_.start(pollMs_);
        return;
    }
    const int delay = std::min(maxBackoffMs_, 1000 << std::min(failures_, 16));
    ++failures_;
    timer_.start(delay);
}

} // namespace tqx
