// TSerialPort: the serial port that a load drives.
//
// Contract in short:
// - Properties are recorded and applied at the next opening (setOpen(true)).
// - Received bytes are read whenever the event loop runs; every batch goes out through
//   bytesReceived() before any trigger completed in that batch is reported.
// - Trigger and timer events are queued in the order they occurred and delivered one at a
//   time, only where the thread processes events, so a handler that waits (WaitTicks,
//   a modal box) may see later events nested inside it.
// - Nothing here busy-waits; every wait blocks in an event loop or a precise timer.
// - Errors are thrown as SerialError; nothing is thrown out of a Qt event handler of ours.
#pragma once

#include "serial_error.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

namespace tqx {

class SerialBackend;

enum TSWFlowOptions { swfNone, swfReceive, swfTransmit, swfBoth };
enum TTraceLevel { tlOff, tlOn, tlDump };

// One row of the port chooser shown when no port is configured.
struct PortCandidate {
    quint16 number = 0;  // n of "COMn"
    QString name;        // "COMn"
    QString device;      // the device it maps to, e.g. /dev/ttyUSB0
    QString description; // USB description where known, else empty
    bool busy = false;   // held by another program
};

class TSerialPort : public QObject {
    Q_OBJECT
public:
    // Maps a port number (1-based) to the device that opening it uses.
    using PortResolver = std::function<QString(quint16 comNumber)>;
    // Asks a person to choose among candidates. Returns the chosen entry's text ("COM12"),
    // an empty text when confirmed with nothing to choose from, or nothing when cancelled.
    using PortPrompt = std::function<std::optional<QString>(const QList<PortCandidate>&)>;

    static constexpr int kInSize = 4096;
    static constexpr int kOutSize = 4096;

    explicit TSerialPort(QObject* parent = nullptr);
    ~TSerialPort() override;

    // --- properties (recorded; applied at the next opening) ---
    quint16 ComNumber() const;
    void setComNumber(quint16 number);
    // A device path that overrides ComNumber and the resolver; empty to use ComNumber again.
    QString DevicePath() const;
    void setDevicePath(const QString& path);
    qint32 Baud() const;
    void setBaud(qint32 baud); // 0 keeps the rate the device has
    TSWFlowOptions SWFlowOptions() const;
    void setSWFlowOptions(TSWFlowOptions options);
    int BufferFull() const;
    void setBufferFull(int bytes);
    int BufferResume() const;
    void setBufferResume(int bytes);
    QString TraceName() const;
    void setTraceName(const QString& name); // cut to 255 characters
    int TraceSize() const;
    void setTraceSize(int entries); // clamped to 4,000,000
    TTraceLevel Tracing() const;
    // tlOn on a closed port: record from the next opening. tlDump on an open port with
    // tracing on: write the trace file (throws SerialError with the OS's text on failure),
    // then tlOff. tlDump on a closed port: tlOff, nothing written.
    void setTracing(TTraceLevel level);
    bool PromptForPort() const;
    void setPromptForPort(bool prompt);
    void setPortResolver(PortResolver resolver); // default: /dev/ttyS<n-1>
    void setPortPrompt(PortPrompt prompt);       // none set: cancelled
    // Receives the message of an exception that escaped a handler of OnTriggerData,
    // OnTriggerTimer, deviceLost or bytesReceived; delivery goes on. Default: qWarning.
    void setExceptionHandler(std::function<void(const QString& message)> handler);
    // The device the port number maps to through the resolver.
    QString deviceForPort(quint16 number) const;
    // Ports 1 to 50 whose device opens or is busy, for the chooser.
    QList<PortCandidate> availablePorts() const;

    // --- opening and closing ---
    bool Open() const;
    // true: open and configure (throws SerialError, stays closed on failure);
    // false: close, discarding unsent output and unread input and every event not yet
    // delivered; nothing on a closed port. Triggers do not outlive the opening. Tracing still
    // on is written first; a failure to write it is thrown after the port has closed.
    // An opening that fails after the backend noted something (a network port's connection
    // attempt) writes those notes as the trace, and tracing stays on for the next opening.
    void setOpen(bool open);
    // Ends an opening that is waiting for a network peer; it then throws SerialError
    // Interrupted. Call it from an event handler; false when no opening is under way.
    bool CancelOpening();
    // The device path of the current or last opening.
    QString openedDevice() const;
    // True once the open device has gone away; sends are then dropped, PendingOutputCount
    // reads 0 and triggers stay (timers still fire) until the port is closed.
    bool DeviceLost() const;

    // --- triggers ---
    quint16 CreateTimerTrigger();
    quint16 CreateDataTrigger(const QByteArray& text, bool ignoreCase);
    void DeleteTrigger(quint16 handle);
    // active: (re)start the one-shot timer for ticks from now; !active: stop it (ticks ignored).
    // Either way an expiry of the previous arming that is not yet delivered is dropped.
    // Nothing on a closed port; BadTriggerHandle for a handle that names no timer trigger.
    void ArmTimerTrigger(quint16 handle, quint32 ticks, bool active);

    // --- output ---
    // Holds the line in break for the ticks; with yield, events are processed meanwhile.
    // Queued output goes out first; output the device holds off for more than 2 s is
    // discarded, since the break could not start behind it. Throws NotOpen on a closed port.
    void SendBreakSignal(quint32 ticks, bool yield);
    // Queues all bytes or none (SerialError BufferTooSmall); never waits. Throws NotOpen on a
    // closed port, and DeviceLost (with deviceLost's message) once the device has gone.
    void SendText(const QByteArray& text);
    // Bytes accepted by SendText and not yet on the line: our ring plus the larger of the
    // driver's queue and what the line rate says cannot have left the far end's wire yet
    // (bytes handed on, less baud/10 per second since). A pseudo-terminal reports no queue
    // and a network port only its socket's; on a local UART the driver's figure rules.
    int PendingOutputCount() const;
    // Returns once the tick count exceeds its value at the call plus ticks; with yield the
    // events are processed meanwhile (blocking in an event loop, not polling).
    void WaitTicks(quint32 ticks, bool yield);
    // Processes events until PendingOutputCount() <= limit, the port closes, or the deadline
    // (ms from now) passes. Sleeps until then: bytes still in our ring wake it as the driver
    // takes them, the rest by one timer armed for when the line rate says the count will have
    // fallen to the limit (every 20 ms when the rate is unknown and the driver holds bytes).
    void WaitForPendingAtMost(int limit, int timeoutMs);
    // The same, and it also returns once a trigger, timer or lost-device event has been
    // delivered meanwhile, so that a sender waiting for its low-water mark can stop at once
    // when the device answers. Returns the pending count as last looked at (it can only have
    // fallen since, unless a handler sent something).
    int WaitForPendingAtMostOrEvent(int limit, int timeoutMs);

signals:
    void OnTriggerData(quint16 handle);
    void OnTriggerTimer(quint16 handle);
    // At the start of an opening, before the device is touched: the last moment to name the
    // trace file for it.
    void opening();
    // Whoever shows received bytes listens to these three.
    void opened();
    void bytesReceived(const QByteArray& batch);
    void closing();
    // The device went away while open (read 0, EIO, hang-up). Reported once; the port then
    // reads and writes nothing until it is closed.
    void deviceLost(const QString& message);

private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace tqx
