// The shipper: sends the load log's records that the central database has not yet got, and
// keeps its place, so that an outage or a kill loses and doubles nothing.
//
// The log stays the first place every record is written; the shipper reads whole lines past
// its position, sends them in batches (each one transaction, inserting with ON CONFLICT (id)
// DO NOTHING) and moves its position (fsync'd) only after the database has committed. Killed
// at any moment, it sends at most the batch it was in again, and the key makes that harmless.
// A line that is not a record is skipped with a message naming it. One shipper per log at a
// time (the lock is <log>.shipped.lock).
//
// Rotation loses nothing: the shipper keeps the file it sends open, and when the log is
// renamed away it sends that file to its end (what was appended after the rename too), then
// every rotated file written after it, oldest first, before it turns to the new log; started
// again, it finds the file its position names among the rotated ones, or, when that one was
// compressed or removed, goes on with the rotated files written after its last look at it
// (a compressed file is named once, with what may be missing from what was sent: it is not
// read). A log copied and cut (copytruncate) is noticed and told once, and the rest is
// sent from the copy when there is one. A database replaced, or restored from an older
// backup, or a standby promoted before it had every commit, is noticed on every connection
// by its identity and by several records sent last (never one id alone: a last line may repeat
// an id), and the log with its rotated files is sent again from the top, told once.
//
// Following, it ships now and again whenever the log grows; after a failure it retries with a
// backoff (1 s doubling up to a minute) and says what is wrong once, not at every retry.
#pragma once

#include "pg_connection.h"
#include "record/file_descriptor.h"
#include "record/rotated_logs.h"
#include "record/ship_position.h"

#include <QDateTime>
#include <QObject>
#include <QSet>
#include <QStringList>
#include <QTimer>
#include <atomic>
#include <memory>

namespace tqx {

class LogLineReader;

struct ShipTotals {
    qint64 sent = 0;      // records the database took
    qint64 already = 0;   // records it had already (sent before a kill or an outage)
    qint64 conflicts = 0; // records whose id it held with other contents, kept aside
    qint64 skipped = 0;   // lines that are not records
};

struct ShipStatus {
    enum class State { Starting, UpToDate, Sending, Waiting };
    State state = State::Starting;
    QDateTime since;    // UpToDate: the last record sent (or the start); Waiting: the first failure
    qint64 waiting = 0; // whole records in the log the database has not confirmed
    QString problem;    // why Waiting
    ShipTotals totals;  // so far, for a reader on another thread
    bool anotherShipper = false; // Waiting because another shipper is sending this log
};

class LogShipper : public QObject {
    Q_OBJECT
public:
    LogShipper(QString logPath, QString conninfo, QObject* parent = nullptr);
    ~LogShipper() override;

    void setBatchLines(int lines) { batchLines_ = lines; }
    // Following: how often the log is looked at, and the longest wait between retries.
    void setPollInterval(int ms) { pollMs_ = ms; }
    void setMaxBackoff(int ms) { maxBackoffMs_ = ms; }

    // Sends every whole record not yet sent, batch after batch (blocking). True when the log is
    // sent to its end; false when something stands in the way (status().problem says what).
    bool shipAvailable();

    // Takes the log's lock for this shipper when it is free; true when another shipper has it.
    bool anotherShipperHoldsLog();

    // Ships now and then on the event loop of this object's thread until stop().
    void follow();
    void stop();
    // From any thread: ends the work now, even a statement the server does not answer (its
    // connection is shut and the server rolls it back); the shipper then sends no more and
    // says nothing more. Nothing is lost: the position moves only after a commit.
    void abort();

    // Counts, without the database, the whole records not yet sent (status().waiting): those
    // of the file being sent, of the rotated files after it and of the log.
    qint64 recountWaiting();

    const ShipStatus& status() const { return status_; }
    const ShipTotals& totals() const { return totals_; }
    const QString& logPath() const { return logPath_; }

signals:
    void statusChanged(const tqx::ShipStatus& status);
    // Something to tell the person: a skipped line, an outage (once), the end of one.
    void message(const QString& text);

private:
    struct Batch;
    // What the file being sent holds now: taken under the log's lock, so that a rename seen here
    // means no writer adds to the file any more (a writer checks the name under its lock).
    struct Look {
        qint64 size = 0;
        qint64 device = 0;
        qint64 inode = 0;
        bool isLog = false; // the log's name still names this file
    };
    bool fail(const QString& problem);
    int tryLock(); // 0, or errno
    bool takeLock();
    bool connectDatabase();
    bool openFile();
    std::unique_ptr<FileDescriptor> openQueued(const RotatedLog& due);
    void queueRotatedSince(qint64 modifiedNs, qint64 device, qint64 inode);
    bool tellCompressed(qint64 modifiedNs);
    void tellRemoved();
    void resetFile(qint64 device, qint64 inode);
    bool lookAtFile(Look& look);
    void followCut(const Look& look);
    QStringList checkIds() const;
    void startFromTop(const QString& why);
    bool shipFile(const Look& look);
    bool readBatch(LogLineReader& reader, qint64 end, Batch& batch);
    bool sendBatch(const Batch& batch, bool sentAlready);
    void noteCheckIds(const Batch& batch);
    bool insertRows(const Batch& batch, bool oneByOne);
    bool countInserted(const Batch& batch, const PgResult& r);
    bool keepConflicts(const Batch& batch);
    void setStatus(ShipStatus::State state, const QDateTime& since);
    void tick();

    QString logPath_;
    QString conninfo_;
    int batchLines_ = 500;
    int pollMs_ = 500;
    int maxBackoffMs_ = 60000;
    int failures_ = 0;
    int lockFd_ = -1;
    bool positionRead_ = false;
    ShipPosition position_;
    std::unique_ptr<FileDescriptor> file_; // the file being sent
    QString filePath_;                     // its name when it was opened
    QList<RotatedLog> queue_;              // files to send whole before the log, oldest first
    QSet<QString> toldCompressed_;         // compressed files named already
    qint64 lastSize_ = 0;                  // of file_, at the last look
    bool restart_ = false;                 // the database needs the log from the top
    QString identity_;                     // of the database connected to
    std::atomic_bool aborted_{false};
    PgConnection db_;
    ShipStatus status_;
    ShipTotals totals_;
    QString toldProblem_;
    qint64 batchInserted_ = 0;      // rows the database took of the batch last sent
    QList<qsizetype> batchRefused_; // rows of it the database refused
    QByteArray lastState_;          // SQLSTATE and text of the last failed statement
    QString lastText_;
    QTimer timer_; // a child, so that it moves to the thread the shipper is moved to
};

// How many whole records path holds past offset (line ends counted).
qint64 countLinesFrom(int fd, qint64 offset, qint64 size);

// The open file's modification time, in nanoseconds since the epoch (0 when it cannot be read).
qint64 modifiedNsOf(int fd);

} // namespace tqx

Q_DECLARE_METATYPE(tqx::ShipStatus)
