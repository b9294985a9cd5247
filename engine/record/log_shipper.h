// The shipper: sends the load log's records that the central database has not yet got, and
// keeps its place, so that an outage or a kill loses and doubles nothing.
//
// The log stays the first place every record is written; the shipper reads whole lines past
// its position, sends them in batches (each one transaction, inserting with ON CONFLICT (id)
// DO NOTHING) and moves its position (fsync'd) only after the database has committed. Killed
// at any moment, it sends at most the batch it was in again, and the key makes that harmless.
// A line that is not a record is skipped with a message naming it. One shipper per log at a
// time: a second one waits (the lock is <log>.shipped.lock).
//
// Following, it ships now and again whenever the log grows; after a failure it retries with a
// backoff (1 s doubling up to a minute) and says what is wrong once, not at every retry.
#pragma once

#include "record/pg_connection.h"
#include "record/ship_position.h"

#include <QDateTime>
#include <QObject>
#include <QTimer>

namespace tqx {

struct ShipStatus {
    enum class State { Starting, UpToDate, Sending, Waiting };
    State state = State::Starting;
    QDateTime since;    // UpToDate: the last record sent (or the start); Waiting: the first failure
    qint64 waiting = 0; // whole records in the log the database has not confirmed
    QString problem;    // why Waiting
};

struct ShipTotals {
    qint64 sent = 0;    // records the database took
    qint64 already = 0; // records it had already (sent before a kill or an outage)
    qint64 skipped = 0; // lines that are not records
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

    // Ships now and then on the event loop of this object's thread until stop().
    void follow();
    void stop();

    const ShipStatus& status() const { return status_; }
    const ShipTotals& totals() const { return totals_; }
    const QString& logPath() const { return logPath_; }

signals:
    void statusChanged(const tqx::ShipStatus& status);
    // Something to tell the person: a skipped line, an outage (once), the end of one.
    void message(const QString& text);

private:
    struct Batch;
    bool fail(const QString& problem);
    bool takeLock();
    bool connectDatabase();
    bool readBatch(int fd, qint64 size, Batch& batch);
    bool sendBatch(const Batch& batch, bool sentAlready);
    bool insertRows(const Batch& batch, bool oneByOne);
    bool countInserted(const Batch& batch, const PgResult& r);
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
    PgConnection db_;
    ShipStatus status_;
    ShipTotals totals_;
    QString toldProblem_;
    QByteArray lastState_; // SQLSTATE and text of the last failed statement
    QString lastText_;
    QTimer timer_; // a child, so that it moves to the thread the shipper is moved to
};

// How many whole records path holds past offset (line ends counted).
qint64 countLinesFrom(int fd, qint64 offset, qint64 size);

} // namespace tqx

Q_DECLARE_METATYPE(tqx::ShipStatus)
