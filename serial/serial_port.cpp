#include "serial_port.h"

#include "data_trigger.h"
#include "serial_backend.h"
#include "serial_trace.h"
#include "tick_clock.h"

#include <QDebug>
#include <QEventLoop>
#include <QFileInfo>
#include <QMetaObject>
#include <QSerialPortInfo>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <deque>
#include <thread>
#include <vector>

namespace tqx {

namespace {

constexpr quint32 kMaxTicks = 39045157;
constexpr int kMaxTraceName = 255;
constexpr int kHandleCounterLimit = 4096;
constexpr int kReadChunk = 4096;
constexpr int kMaxReadPerWake = 64 * 1024; // leave the loop room for other work on a flood
constexpr int kBreakDrainMs = 2000;
constexpr int kPortsToList = 50;

// The first millisecond at which the tick count exceeds `tick`.
quint32 msAfterTick(quint32 tick) {
    return quint32((quint64(tick) + 1) * kTickMs);
}

// Milliseconds until `targetMs` on the wrapping clock; <= 0 once reached.
qint32 msUntil(quint32 targetMs) {
    return qint32(targetMs - millisecondClock());
}

SerialError notOpen() {
    return SerialError(SerialError::Kind::NotOpen, QStringLiteral("Device not open"));
}

SerialError badHandle() {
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
    QEventLoop* loop;
    QTimer* driverWake;
};

} // namespace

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
    bool lost = false;
    quint64 generation = 0; // changes at every opening and closing
    QString openedDevice;
    std::vector<std::unique_ptr<Trigger>> triggers; // in order of creation
    int handleCounter = 1;
    std::deque<PortEvent> events;
    std::vector<PendingWaiter*> waiters;
    TraceRing trace;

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
    bool satisfied(PendingWaiter& waiter);
    void checkWaiters();
    void releaseWaiters();

    void scheduleTimer(Trigger& t);
    void timerDue(quint16 handle);

    void writeTrace();
    void close();
    void drainBeforeBreak(bool yield);
};

// ---- devices ----

QString TSerialPort::Private::resolveDevice() {
    if (!devicePath.isEmpty()) {
        return devicePath;
    }
    quint16 number = comNumber;
    if (number == 0 && promptForPort) {
        std::optional<QString> chosen;
        if (portPrompt) {
            chosen = portPrompt(q->availablePorts());
        }
        if (!chosen) {
            throw SerialError(
                SerialError::Kind::NoPortSelected,
                QStringLiteral("The ComNumber property of the serial port has not been set"));
        }
        const QString digits = chosen->mid(3);
        bool ok = false;
        const int value = digits.toInt(&ok, 10);
        if (!ok) {
            throw SerialError(SerialError::Kind::Conversion,
                              QStringLiteral("'%1' is not a valid integer value").arg(digits));
        }
        number = quint16(value); // this opening only; ComNumber keeps 0
    }
    if (number == 0) {
        throw SerialError(SerialError::Kind::BadId,
                          QStringLiteral("Specified comport doesn't exist"));
    }
    return q->deviceForPort(number);
}

// ---- triggers ----

Trigger* TSerialPort::Private::find(quint16 handle) {
    for (auto& t : triggers) {
        if (t->handle == handle) {
            return t.get();
        }
    }
    return nullptr;
}

quint16 TSerialPort::Private::allocateHandle() {
    if (handleCounter < kHandleCounterLimit) {
        return quint16(8 * handleCounter++);
    }
    for (quint32 h = 8; h <= 0xFFF8; h += 8) {
        if (find(quint16(h)) == nullptr) {
            return quint16(h);
        }
    }
    throw SerialError(SerialError::Kind::OutOfMemory, QStringLiteral("Out of memory"));
}

void TSerialPort::Private::dropEvents(quint16 handle) {
    std::erase_if(events, [handle](const PortEvent& e) {
        return e.kind != EventKind::Lost && e.handle == handle;
    });
}

void TSerialPort::Private::scheduleTimer(Trigger& t) {
    const qint32 wait = msUntil(t.expiryMs);
    t.clock->start(std::max(wait, 0));
}

void TSerialPort::Private::timerDue(quint16 handle) {
    Trigger* t = find(handle);
    if (t == nullptr || !t->active) {
        return;
    }
    if (msUntil(t->expiryMs) > 0) { // the timer may run a millisecond ahead of our clock
        scheduleTimer(*t);
        return;
    }
    t->active = false;
    enqueue({EventKind::Timer, handle, {}});
}

// ---- events ----

void TSerialPort::Private::enqueue(PortEvent event) {
    events.push_back(std::move(event));
    // At least one posted call per event; each delivers the oldest, so order holds however
    // many calls there are.
    QMetaObject::invokeMethod(
        q, [this] { deliverOne(); }, Qt::QueuedConnection);
}

void TSerialPort::Private::deliverOne() {
    if (events.empty()) {
        return;
    }
    const PortEvent event = std::move(events.front());
    events.pop_front();
    if (!events.empty()) {
        // A loop nested in the handler takes only calls posted after it began: post afresh
        // so that the events behind this one can run there.
        QMetaObject::invokeMethod(
            q, [this] { deliverOne(); }, Qt::QueuedConnection);
    }
    try {
        switch (event.kind) {
        case EventKind::Data:
            emit q->OnTriggerData(event.handle);
            break;
        case EventKind::Timer:
            emit q->OnTriggerTimer(event.handle);
            break;
        case EventKind::Lost:
            emit q->deviceLost(event.message);
            break;
        }
    } catch (const std::exception& e) {
        report(QString::fromUtf8(e.what()));
    } catch (...) {
        report(QStringLiteral("An unknown error occurred while handling a serial port event."));
    }
}

void TSerialPort::Private::report(const QString& message) {
    try {
        if (exceptionHandler) {
            exceptionHandler(message);
            return;
        }
    } catch (...) {
    }
    qWarning().noquote() << message;
}

// ---- input and output ----

void TSerialPort::Private::onReadable() {
    try {
        if (!open || lost) {
            return;
        }
        QByteArray batch;
        bool gone = false;
        char buffer[kReadChunk];
        while (batch.size() < kMaxReadPerWake) {
            const qint64 n = backend->read(buffer, sizeof buffer);
            if (n == SerialBackend::kDeviceGone) {
                gone = true;
                break;
            }
            if (n == SerialBackend::kWouldBlock) {
                break;
            }
            batch.append(buffer, n);
        }
        if (!batch.isEmpty()) {
            const quint64 opening = generation;
            trace.record(kTraceReceived, batch.constData(), batch.size());
            try {
                emit q->bytesReceived(batch);
            } catch (const std::exception& e) {
                report(QString::fromUtf8(e.what())); // the triggers still see the batch
            }
            if (generation != opening) {
                return; // a receiver closed the port
            }
            for (char byte : batch) {
                for (auto it = triggers.rbegin(); it != triggers.rend(); ++it) {
                    Trigger& t = **it;
                    if (!t.timer && t.matcher.feed(byte)) {
                        enqueue({EventKind::Data, t.handle, {}});
                    }
                }
            }
        }
        if (gone) {
            onLost();
        }
    } catch (const std::exception& e) {
        report(QString::fromUtf8(e.what()));
    }
}

void TSerialPort::Private::onWritable() {
    try {
        flushOutput();
    } catch (const std::exception& e) {
        report(QString::fromUtf8(e.what()));
    }
}

void TSerialPort::Private::flushOutput() {
    if (!open || lost) {
        return;
    }
    bool wrote = false;
    while (outCount > 0) {
        const qsizetype chunk = std::min(outCount, kOutSize - outHead);
        const qint64 n = backend->write(out.constData() + outHead, chunk);
        if (n == SerialBackend::kDeviceGone) {
            onLost();
            return;
        }
        if (n == SerialBackend::kWouldBlock) {
            break;
        }
        outHead = (outHead + n) % kOutSize;
        outCount -= n;
        wrote = true;
    }
    if (outCount == 0) {
        outHead = 0;
    }
    backend->setWriteNotification(outCount > 0);
    if (wrote) {
        checkWaiters();
    }
}

void TSerialPort::Private::onLost() {
    if (lost) {
        return;
    }
    lost = true;
    backend->stopNotifications();
    clearOutput();
    enqueue({EventKind::Lost, 0,
             QStringLiteral("The serial device %1 was disconnected.").arg(openedDevice)});
    releaseWaiters();
}

int TSerialPort::Private::pending() const {
    if (!open || lost) {
        return 0;
    }
    return int(outCount) + backend->driverOutputQueue();
}

bool TSerialPort::Private::satisfied(PendingWaiter& w) {
    if (!open || lost) {
        return true;
    }
    const int total = pending();
    if (total <= w.limit) {
        return true;
    }
    if (outCount <= w.limit) {
        // The rest is in the driver: wake when the line can have sent the excess.
        const qint32 rate = backend->lineBaud();
        const qint64 excessBits = qint64(total - w.limit) * 10;
        const int ms = rate > 0 ? int((excessBits * 1000 + rate - 1) / rate) : 10;
        w.driverWake->start(std::clamp(ms, 1, 1000));
    }
    return false;
}

void TSerialPort::Private::checkWaiters() {
    for (PendingWaiter* w : std::vector<PendingWaiter*>(waiters)) {
        if (satisfied(*w)) {
            w->loop->quit();
        }
    }
}

void TSerialPort::Private::releaseWaiters() {
    for (PendingWaiter* w : waiters) {
        w->loop->quit();
    }
}

// ---- trace and closing ----

void TSerialPort::Private::writeTrace() {
    tracing = tlOff;
    const QByteArray entries = trace.entries();
    trace.release();
    if (entries.isEmpty()) {
        return;
    }
    writeWholeFile(traceName, formatTrace(entries));
}

void TSerialPort::Private::close() {
    if (!open) {
        return;
    }
    open = false;
    ++generation;
    std::optional<SerialError> traceError;
    if (tracing == tlOn) {
        try {
            writeTrace();
        } catch (const SerialError& e) {
            traceError = e;
        }
    }
    try {
        emit q->closing();
    } catch (const std::exception& e) {
        report(QString::fromUtf8(e.what()));
    }
    events.clear();
    triggers.clear();
    clearOutput();
    backend->close();
    lost = false;
    trace.release();
    releaseWaiters();
    if (traceError) {
        throw *traceError;
    }
}

void TSerialPort::Private::drainBeforeBreak(bool yield) {
    if (yield) {
        q->WaitForPendingAtMost(0, kBreakDrainMs);
    } else {
        const quint32 start = millisecondClock();
        while (open && !lost && outCount > 0) {
            const qint32 left = kBreakDrainMs - qint32(millisecondClock() - start);
            if (left <= 0 || !backend->waitWritable(left)) {
                break;
            }
            flushOutput();
        }
    }
    if (open && !lost && pending() > 0) {
        // The device holds us off (XOFF); the break would wait for ever behind it.
        clearOutput();
        backend->setWriteNotification(false);
        backend->discardDriverOutput();
    }
}

// ---- TSerialPort ----

TSerialPort::TSerialPort(QObject* parent) : QObject(parent), d(std::make_unique<Private>(this)) {}

TSerialPort::~TSerialPort() {
    try {
        d->close();
    } catch (const std::exception& e) {
        qWarning().noquote() << e.what();
    }
}

quint16 TSerialPort::ComNumber() const {
    return d->comNumber;
}
void TSerialPort::setComNumber(quint16 number) {
    d->comNumber = number;
}
QString TSerialPort::DevicePath() const {
    return d->devicePath;
}
void TSerialPort::setDevicePath(const QString& path) {
    d->devicePath = path;
}
qint32 TSerialPort::Baud() const {
    return d->baud;
}
void TSerialPort::setBaud(qint32 baud) {
    d->baud = baud;
}
TSWFlowOptions TSerialPort::SWFlowOptions() const {
    return d->flow;
}
void TSerialPort::setSWFlowOptions(TSWFlowOptions options) {
    d->flow = options;
}
int TSerialPort::BufferFull() const {
    return d->bufferFull;
}
void TSerialPort::setBufferFull(int bytes) {
    d->bufferFull = bytes;
}
int TSerialPort::BufferResume() const {
    return d->bufferResume;
}
void TSerialPort::setBufferResume(int bytes) {
    d->bufferResume = bytes;
}
QString TSerialPort::TraceName() const {
    return d->traceName;
}
void TSerialPort::setTraceName(const QString& name) {
    d->traceName = name.left(kMaxTraceName);
}
int TSerialPort::TraceSize() const {
    return d->traceSize;
}
void TSerialPort::setTraceSize(int entries) {
    d->traceSize = std::clamp(entries, 0, kTraceSizeLimit);
}
TTraceLevel TSerialPort::Tracing() const {
    return d->tracing;
}
bool TSerialPort::PromptForPort() const {
    return d->promptForPort;
}
void TSerialPort::setPromptForPort(bool prompt) {
    d->promptForPort = prompt;
}
void TSerialPort::setPortResolver(PortResolver resolver) {
    d->resolver = std::move(resolver);
}
void TSerialPort::setPortPrompt(PortPrompt prompt) {
    d->portPrompt = std::move(prompt);
}
void TSerialPort::setExceptionHandler(std::function<void(const QString&)> handler) {
    d->exceptionHandler = std::move(handler);
}

void TSerialPort::setTracing(TTraceLevel level) {
    switch (level) {
    case tlOff:
        d->tracing = tlOff;
        d->trace.release();
        break;
    case tlOn:
        if (d->open && d->tracing != tlOn) {
            d->trace.reset(d->traceSize);
        }
        d->tracing = tlOn;
        break;
    case tlDump:
        if (d->open && d->tracing == tlOn) {
            d->writeTrace();
        }
        d->tracing = tlOff;
        break;
    }
}

QString TSerialPort::deviceForPort(quint16 number) const {
    return d->resolver ? d->resolver(number) : defaultDeviceForPort(number);
}

QList<PortCandidate> TSerialPort::availablePorts() const {
    const QList<QSerialPortInfo> infos = QSerialPortInfo::availablePorts();
    QList<PortCandidate> result;
    for (int n = 1; n <= kPortsToList; ++n) {
        const QString device = deviceForPort(quint16(n));
        if (device.isEmpty()) {
            continue;
        }
        const DeviceProbe probe = probeDevice(device);
        if (probe == DeviceProbe::Absent) {
            continue;
        }
        PortCandidate c;
        c.number = quint16(n);
        c.name = QStringLiteral("COM%1").arg(n);
        c.device = device;
        c.busy = probe == DeviceProbe::Busy;
        const QString canonical = QFileInfo(device).canonicalFilePath();
        for (const QSerialPortInfo& info : infos) {
            if (QFileInfo(info.systemLocation()).canonicalFilePath() == canonical) {
                c.description = info.description();
                break;
            }
        }
        result.append(c);
    }
    return result;
}

bool TSerialPort::Open() const {
    return d->open;
}

void TSerialPort::setOpen(bool open) {
    if (!open) {
        d->close();
        return;
    }
    if (d->open) {
        return;
    }
    const QString device = d->resolveDevice();
    LineSettings settings;
    settings.baud = d->baud;
    settings.xonXoffOutput = d->flow == swfTransmit || d->flow == swfBoth;
    settings.xonXoffInput = d->flow == swfReceive || d->flow == swfBoth;
    d->backend->open(device, settings);

    d->openedDevice = device;
    d->triggers.clear();
    d->handleCounter = 1;
    d->events.clear();
    d->clearOutput();
    d->lost = false;
    if (d->tracing == tlOn) {
        d->trace.reset(d->traceSize);
    }
    d->backend->setHandlers([p = d.get()] { p->onReadable(); }, [p = d.get()] { p->onWritable(); });
    d->open = true;
    ++d->generation;
    emit opened();
}

QString TSerialPort::openedDevice() const {
    return d->openedDevice;
}
bool TSerialPort::DeviceLost() const {
    return d->lost;
}

quint16 TSerialPort::CreateTimerTrigger() {
    if (!d->open) {
        throw notOpen();
    }
    auto t = std::make_unique<Trigger>();
    t->handle = d->allocateHandle();
    t->timer = true;
    t->clock = std::make_unique<QTimer>();
    t->clock->setSingleShot(true);
    t->clock->setTimerType(Qt::PreciseTimer);
    const quint16 handle = t->handle;
    QObject::connect(t->clock.get(), &QTimer::timeout, t->clock.get(), [p = d.get(), handle] {
        try {
            p->timerDue(handle);
        } catch (const std::exception& e) {
            p->report(QString::fromUtf8(e.what()));
        }
    });
    d->triggers.push_back(std::move(t));
    return handle;
}

quint16 TSerialPort::CreateDataTrigger(const QByteArray& text, bool ignoreCase) {
    if (!d->open) {
        throw notOpen();
    }
    if (text.size() > kDataTriggerMaxLength) {
        throw SerialError(SerialError::Kind::TriggerTooLong,
                          QStringLiteral("Data trigger too long"));
    }
    auto t = std::make_unique<Trigger>();
    t->handle = d->allocateHandle();
    t->matcher = DataMatcher(text, ignoreCase);
    const quint16 handle = t->handle;
    d->triggers.push_back(std::move(t));
    return handle;
}

void TSerialPort::DeleteTrigger(quint16 handle) {
    if (!d->open) {
        return;
    }
    const auto it = std::find_if(d->triggers.begin(), d->triggers.end(),
                                 [handle](const auto& t) { return t->handle == handle; });
    if (it == d->triggers.end()) {
        throw badHandle();
    }
    d->triggers.erase(it);
    d->dropEvents(handle);
}

void TSerialPort::ArmTimerTrigger(quint16 handle, quint32 ticks, bool active) {
    if (!d->open) {
        return;
    }
    Trigger* t = d->find(handle);
    if (t == nullptr || !t->timer) {
        throw badHandle();
    }
    // An expiry not yet delivered belongs to the arming this call replaces.
    d->dropEvents(handle);
    if (!active) {
        t->active = false;
        t->clock->stop();
        return;
    }
    t->active = true;
    t->expiryMs = msAfterTick(tickCount() + std::min(ticks, kMaxTicks));
    d->scheduleTimer(*t);
}

void TSerialPort::SendBreakSignal(quint32 ticks, bool yield) {
    if (!d->open) {
        throw notOpen();
    }
    if (d->lost) {
        return;
    }
    d->drainBeforeBreak(yield);
    if (!d->open || d->lost) {
        return;
    }
    const quint64 opening = d->generation;
    d->backend->setBreak(true);
    WaitTicks(ticks, yield);
    if (d->generation == opening && !d->lost) {
        d->backend->setBreak(false);
    }
}

void TSerialPort::SendText(const QByteArray& text) {
    if (!d->open) {
        throw notOpen();
    }
    if (d->lost) {
        return; // the deviceLost event tells the owner; the bytes have nowhere to go
    }
    if (kOutSize - d->outCount < text.size()) {
        throw SerialError(SerialError::Kind::BufferTooSmall,
                          QStringLiteral("Output buffer too small for block"));
    }
    qsizetype tail = (d->outHead + d->outCount) % kOutSize;
    for (char c : text) {
        d->out[tail] = c;
        tail = tail + 1 == kOutSize ? 0 : tail + 1;
    }
    d->outCount += text.size();
    d->trace.record(kTraceSent, text.constData(), text.size());
    d->flushOutput();
}

int TSerialPort::PendingOutputCount() const {
    return d->pending();
}

void TSerialPort::WaitTicks(quint32 ticks, bool yield) {
    const quint32 targetMs = msAfterTick(tickCount() + std::min(ticks, kMaxTicks));
    for (qint32 left = msUntil(targetMs); left > 0; left = msUntil(targetMs)) {
        if (yield) {
            QEventLoop loop;
            QTimer timer;
            timer.setSingleShot(true);
            timer.setTimerType(Qt::PreciseTimer);
            QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
            timer.start(left);
            loop.exec();
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(left));
        }
    }
}

void TSerialPort::WaitForPendingAtMost(int limit, int timeoutMs) {
    QEventLoop loop;
    QTimer driverWake;
    driverWake.setSingleShot(true);
    driverWake.setTimerType(Qt::PreciseTimer);
    PendingWaiter waiter{limit, &loop, &driverWake};
    if (d->satisfied(waiter) || timeoutMs <= 0) {
        return;
    }
    QTimer deadline;
    deadline.setSingleShot(true);
    deadline.setTimerType(Qt::PreciseTimer);
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    QObject::connect(&driverWake, &QTimer::timeout, &loop, [this, &waiter] {
        if (d->satisfied(waiter)) {
            waiter.loop->quit();
        }
    });
    deadline.start(timeoutMs);
    d->waiters.push_back(&waiter);
    loop.exec();
    std::erase(d->waiters, &waiter);
}

} // namespace tqx
