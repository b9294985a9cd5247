// One load of one slot: a tqxload-cli child run with --json, followed through its events.
// The child is a separate process, so a crash or hang there can never touch another slot.
//
// stop() sends SIGINT (the loader's Ctrl-C path: port closed, trace written, outcome
// "interrupted"); a loader still there 10 s later is killed, so a hung child cannot hold the
// station. A child that ends without its result event is interrupted, "the loader ended
// unexpectedly (signal 9) after line N" unless Stop ended it; what its events told of the file
// and of the progress is kept for the record the station then writes in its place.
#pragma once

#include "firmware/signature_check.h"
#include "load/load_run.h"
#include "run/child_output_pipe.h"

#include <QByteArray>
#include <QObject>
#include <QProcess>
#include <QStringList>
#include <QTimer>
#include <optional>

namespace tqx::station {

struct SlotLoadResult {
    LoadOutcome outcome = LoadOutcome::PortError;
    QString message;           // the first thing the loader told the person, or why it failed
    bool loaderResult = false; // the loader's own result event arrived (it wrote the log record)
    bool stopped = false;      // Stop asked the loader to end
    // Why the loader could not write its record (from its result event); empty when it did.
    QString recordProblem;
    // From the loader's events, for a record written in its place.
    QByteArray firmwareSha256; // of the whole file, as checked; empty before the check
    std::optional<qint64> firmwareSize;
    std::optional<FirmwareSignature> signature; // a trusted key's valid signature of the file
    qint64 linesSent = 0;                       // as of the last progress event
    qint64 bytesSent = 0;
    std::optional<int> exitStatus; // of a loader that ended without its result
    std::optional<int> signal;     // that ended it
    QString deviceText;  // the result event's device_text: the unit's words before the go-ahead
    bool talked = false; // the loader reached the device (a state event came), so a trace is due
    QString lastMessage; // the last thing the loader told the person (the first is `message`)
    // The result event's unit: the serial its record keeps and where it came from; empty
    // when the unit is not known by one.
    QString unitSerial;
    QString unitSerialSource;
};

class SlotLoad : public QObject {
    Q_OBJECT
public:
    SlotLoad(QString loaderPath, QStringList arguments, QObject* parent = nullptr);
    ~SlotLoad() override; // a child still running is killed and reaped

    void start();
    void stop();
    bool running() const { return process_.state() != QProcess::NotRunning; }
    qint64 pid() const { return process_.processId(); }
    // Handles the events the loader has written since the last call. Nothing reads them
    // otherwise until the loader ends: the station calls this for all its loads at once on
    // one timer, one wake-up for all of them instead of one per event and loader.
    void readEvents();
    // What readEvents() reads, for a poll of all loads at once (POLLIN: events are waiting).
    int eventPipe() const { return events_.readEnd(); }

signals:
    void stateChanged(const QString& state); // the loader's lsXxx state name
    void progress(int percent);
    void output(const QByteArray& bytes);
    void message(const QString& text);
    // The firmware is signed with a trusted key (the file event said so before the port opened).
    void trustedSignature(const tqx::FirmwareSignature& signature);
    void finished(const tqx::station::SlotLoadResult& result);

private:
    void failToStart(const QString& why);
    void handleEvent(QByteArrayView line);
    void childEnded(int exitCode, QProcess::ExitStatus status);

    QString loaderPath_;
    QStringList arguments_;
    QProcess process_;
    ChildOutputPipe events_; // the loader's standard output
    QByteArray pending_;     // what has been read of it and not yet handled
    QTimer killTimer_;       // Stop's last resort
    SlotLoadResult result_;
    bool stopAsked_ = false;
    bool done_ = false;
};

// The outcome named in a result event ("confirmed", "device_error", ...); PortError for
// anything unknown.
LoadOutcome outcomeFromEventName(const QString& name);

} // namespace tqx::station
