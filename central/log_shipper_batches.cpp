// Sending the log to the database: a batch of records read while the one before is inserted,
// each batch one transaction, and the rows the database had already told apart from records
// that reuse an id. (Which file is sent is in log_shipper_files.cpp.)
#include "log_shipper.h"
#include "record/load_row.h"
#include "record/log_lines.h"
#include "record_schema.h"

#include <QUuid>
#include <algorithm>
#include <cstring>

namespace tqx {

namespace {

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
    QStringList rowIds;     // the id of each row
    QString lastId;         // of the last row
    qint64 bytes = 0;       // consumed from offset on, line ends included
    qint64 lines = 0;
    qint64 skipped = 0; // lines that are not records
    QStringList notes;  // told once the batch is sent, so never twice for one line
};

bool LogShipper::readBatch(LogLineReader& reader, qint64 end, Batch& batch) {
    LogLine line;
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
        batch.rowIds.append(batch.lastId);
    }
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
    batchInserted_ = r.affectedRows();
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
    batchRefused_.clear();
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
        batchRefused_.append(i);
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
    batchInserted_ = taken;
    totals_.sent += taken;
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

// The ids a later connection looks up to tell a database that lost records (position_.h).
void LogShipper::noteCheckIds(const Batch& batch) {
    QStringList fresh;
    qsizetype taken = 0;
    for (qsizetype i = batch.rowIds.size() - 1; i >= 0; --i) {
        if (batchRefused_.contains(i)) {
            continue; // never in the database: it would look like a restore every time
        }
        ++taken;
        if (fresh.size() < kCheckIds && !fresh.contains(batch.rowIds.at(i))) {
            fresh.prepend(batch.rowIds.at(i));
        }
    }
    if (fresh.isEmpty()) {
        return;
    }
    if (batchInserted_ == taken) {
        position_.insertedIds = fresh;
    }
    QStringList recent;
    for (const QString& id : std::as_const(position_.recentIds)) {
        if (!fresh.contains(id)) {
            recent << id;
        }
    }
    recent += fresh;
    position_.recentIds = recent.mid(std::max<qsizetype>(0, recent.size() - kCheckIds));
}

bool LogShipper::sendBatch(const Batch& batch, bool sentAlready) {
    batchInserted_ = 0;
    batchRefused_.clear();
    if (!batch.rows.isEmpty()) {
        const qint64 alreadyBefore = totals_.already;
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
                const QString role = db_.identifier(db_.userName());
                return fail(QStringLiteral("role %1 may not add records to the table loads in %2 "
                                           "(%3); the database's administrator can allow it "
                                           "with: %4")
                                .arg(role, db_.where(), lastText_, grantToLoaders(role)));
            }
            return fail(QStringLiteral("the database refuses the records (%1)").arg(lastText_));
        }
        if (totals_.already > alreadyBefore && !keepConflicts(batch)) {
            if (!db_.isOpen()) {
                db_.close();
                return fail(QStringLiteral("the database cannot be reached (%1)").arg(lastText_));
            }
            if (isPrivilegeError(lastState_)) {
                const QString role = db_.identifier(db_.userName());
                return fail(QStringLiteral("role %1 may not compare the records whose ids %2 "
                                           "already holds with its own (%3); the database's "
                                           "administrator can allow it with: %4")
                                .arg(role, db_.where(), lastText_, grantToLoaders(role)));
            }
            return fail(QStringLiteral("the records whose ids the database already holds cannot "
                                       "be compared with its own (%1)")
                            .arg(lastText_));
        }
    }
    // Only now is the batch safe in the database: move on past it.
    if (position_.firstLineSha256.isEmpty()) {
        position_.firstLineSha256 = firstLineHash(file_->fd);
    }
    position_.modifiedNs = modifiedNsOf(file_->fd);
    position_.offset = batch.offset + batch.bytes;
    position_.lines = batch.firstLine + batch.lines;
    position_.database = identity_;
    if (!batch.lastId.isEmpty()) {
        position_.lastId = batch.lastId;
    }
    noteCheckIds(batch);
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

bool LogShipper::shipFile(const Look& look) {
    // While the database takes one batch, the next is read: the two work side by side.
    LogLineReader reader(file_->fd, position_.offset, position_.lines);
    Batch batch(position_.offset, position_.lines);
    if (!readBatch(reader, look.size, batch)) {
        return false;
    }
    while (batch.lines > 0) {
        const bool sentAlready =
            !batch.rows.isEmpty() && db_.send(kInsert, {jsonArray(batch.rows)});
        Batch next(batch.offset + batch.bytes, batch.firstLine + batch.lines);
        if (!readBatch(reader, look.size, next)) {
            if (sentAlready) {
                db_.result(); // sent again next time, and the key keeps it once
            }
            return false;
        }
        if (!sendBatch(batch, sentAlready)) {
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

} // namespace tqx
