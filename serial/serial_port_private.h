// Internals of TSerialPort shared by the files that implement it (serial_port*.cpp): the
// private state, the trigger and event records, and small time helpers. Not for other users.
#pragma once

#include "data_trigger.h"
#include "serial_backend.h"
#include "serial_port.h"
#include "serial_trace.h"
#include "tick_clock.h"

#include <QByteArray>
#include <QTimer>
#include <chrono>
#include <deque>
#include <memory>
#include <vector>

namespace tqx {

constexpr quint32 kMaxTicks = 39045157;
constexpr int kMaxTraceName = 255;
constexpr int kHandleCounterLimit = 4096;
constexpr int kReadChunk = 4096;
constexpr int kMaxReadPerWake = 64 * 1024; // leave the loop room for other work on a flood
constexpr int kBreakDrainMs = 2000;
constexpr int kPortsToList = 50;
// How often a wait looks at a driver queue whose line rate is unknown.
constexpr int kUnknownRateWakeMs = 20;

// The first millisecond at which the tick count exceeds `tick`.
inline quint32 msAfterTick(quint32 tick) {
    return quint32((quint64(tick) + 1) * kTickMs);
}

// Milliseconds until `targetMs` on the wrapping clock; <= 0 once reached.
inline qint32 msUntil(quint32 targetMs) {
    return qint32(targetMs - millisecondClock());
}

inline SerialError notOpen() {
    return SerialError(SerialError::Kind::NotOpen, QStringLiteral("Device not open"));
}

inline SerialError badHandle() {
    return SerialError(SerialError::Kind::BadTriggerHandle, QStringLiteral("Bad trigger handle"));
}

struct Trigger {
    quint16 handle = 0;
    bool timer = false;
    DataMatcher matcher;
    // Timer triggers only.
    bool active = false;
    quint32 expiryMs = 0;
    std::unique_ptr<QTimer> clock;
};

enum class EventKind { Data, Timer, Lost };

struct PortEvent {
    EventKind kind;
    quint16 handle = 0;
    QString message;
};

struct PendingWaiter {
    int limit;
    QTimer* wake; // the line's expected drain or the deadline, whichever comes first
    std::chrono::steady_clock::time_point deadline;
    bool endOnEvent = false; // also ends once a port event has been delivered
    int seen = 0;            // the pending count satisfied() saw last
    bool done = false;

    // Whole milliseconds to the deadline, rounded up; 0 once it has passed.
    qint64 msLeft() const;
};

// A wait's timer, kept for the next wait: a load waits once per batch, and making a timer
// and its connection every time showed in its profile.
struct WaitTimer {
    QTimer timer;
    PendingWaiter* waiter = nullptr;
};

struct TSerialPort::Private {
    explicit Private(TSerialPort* port) : q(port), backend(createSerialBackend()) {}

    TSerialPort* q;

    // Properties.
    quint16 comNumber = 0;
    QString devicePath;
    qint32 baud = 0;
    TSWFlowOptions flow = swfNone;
    int bufferFull = 3072;
    int bufferResume = 1024;
    QString traceName;
    int traceSize = 10000;
    TTraceLevel tracing = tlOff;
    bool promptForPort = true;
    PortResolver resolver;
    PortPrompt portPrompt;
    std::function<void(const QString&)> exceptionHandler;

    // State of an opening.
    std::unique_ptr<SerialBackend> backend;
    bool open = false;
    bool opening = false; // the backend's open() is under way
    bool lost = false;
    QString lostMessage; // what deviceLost said
    quint64 generation = 0; // changes at every opening and closing
    QString openedDevice;
    std::vector<std::unique_ptr<Trigger>> triggers; // in order of creation
    int handleCounter = 1;
    std::deque<PortEvent> events;
    std::vector<PendingWaiter*> waiters;
    std::unique_ptr<WaitTimer> spareWaitTimer;
    TraceRing trace;

    // Bytes handed on to the backend that cannot have left the far end's wire yet, as of
    // wireStamp, at lineRate bits per second (0: unknown, no estimate).
    qint32 lineRate = 0;
    double onWire = 0;
    std::chrono::steady_clock::time_point wireStamp;

    // Output ring.
    QByteArray out = QByteArray(kOutSize, '\0');
    qsizetype outHead = 0; // oldest unsent byte
    qsizetype outCount = 0;

    QString resolveDevice();
    Trigger* find(quint16 handle);
    quint16 allocateHandle();
    void dropEvents(quint16 handle);

    void enqueue(PortEvent event);
    void deliverOne();
    void report(const QString& message);

    void onReadable();
    void onWritable();
    void flushOutput();
    void onLost();
    void clearOutput() {
        outHead = 0;
        outCount = 0;
    }

    int pending() const;
    // Our ring plus the driver's queue: what could still be recalled.
    int queuedLocally() const;
    double wireEstimate() const;
    void handedOn(qint64 bytes);
    bool satisfied(PendingWaiter& waiter);
    void checkWaiters();
    void releaseWaiters();
    void releaseEventWaiters();
    int waitForPending(int limit, int timeoutMs, bool endOnEvent);
    std::unique_ptr<WaitTimer> takeWaitTimer();

    void scheduleTimer(Trigger& t);
    void timerDue(quint16 handle);
    void timerMoved(quint16 handle); // the clock moved: the expiry may be nearer

    void note(const QString& text);
    void writeTrace();
    [[noreturn]] void writeTraceOfFailedOpening(const SerialError& failure);
    void close();
    void drainBeforeBreak(bool yield);
};

} // namespace tqx
