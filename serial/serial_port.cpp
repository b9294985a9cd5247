// TSerialPort: construction, the recorded properties, opening, and the state of an opening.
#include "serial_port_private.h"

#include <QDebug>
#include <QScopeGuard>
#include <algorithm>

namespace tqx {

// Keeps the port's settings and carries out an opening. The setters only store values in the
// shared Private object; setOpen(true) turns them into a device name and LineSettings, picks a
// backend and opens it. Only when that succeeds are the state of the previous opening cleared, the
// handlers connected and the port marked open. A failed opening leaves through an exception with
// the port still closed.
TSerialPort::TSerialPort(QObject* parent) : QObject(parent), d(std::make_unique<Private>(this)) {}

TSerialPort::~TSerialPort() {
    // close() rethrows a failed trace write at its end, and an exception leaving a destructor
    // would terminate the program.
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

bool TSerialPort::Open() const {
    return d->open;
}

// Asking for true on a port that is already open returns at once, so properties changed since then
// wait for a close and a new opening.
void TSerialPort::setOpen(bool open) {
    if (!open) {
        d->close();
        return;
    }
    if (d->open) {
        return;
    }
    const QString device = d->resolveDevice();
    // Refused before the device is touched: opening it would already disturb the unit.
    if (d->baud < 0) {
        throw SerialError(SerialError::Kind::InOut,
                          QStringLiteral("The baud rate %1 is not valid, so %2 was not opened; "
                                         "choose a rate such as 38400 or 115200.")
                              .arg(d->baud)
                              .arg(device));
    }
    LineSettings settings;
    settings.baud = d->baud;
    // The two directions are independent: swfReceive gives output false and input true, swfBoth
    // sets both, swfNone neither.
    settings.xonXoffOutput = d->flow == swfTransmit || d->flow == swfBoth;
    settings.xonXoffInput = d->flow == swfReceive || d->flow == swfBoth;
    d->backend = createSerialBackendFor(device);
    // The recording starts before the backend opens, so that notes made during a connection
    // attempt are kept for writeTraceOfFailedOpening().
    if (d->tracing == tlOn) {
        d->trace.reset(d->traceSize);
    }
    emit opening();
    d->backend->setNoteSink([p = d.get()](const QString& text) { p->note(text); });
    {
        d->opening = true;
        // Clears the flag on success and on a throw alike, so CancelOpening() reaches the backend
        // only while open() is running.
        const auto openingOver = qScopeGuard([this] { d->opening = false; });
        try {
            d->backend->open(device, settings);
        } catch (const SerialError& e) {
            d->writeTraceOfFailedOpening(e); // throws the failure, with the trace's if any
        }
    }
    // Asked of the backend rather than copied from the baud property, which may be 0 to keep the
    // device's own rate.
    d->lineRate = d->backend->lineBaud();
    d->onWire = 0;

    d->openedDevice = device;
    d->triggers.clear();
    d->handleCounter = 1;
    d->events.clear();
    d->clearOutput();
    d->lost = false;
    d->backend->setHandlers([p = d.get()] { p->onReadable(); }, [p = d.get()] { p->onWritable(); });
    d->open = true;
    // close() raises this too, so a number remembered before a close and reopening no longer
    // matches: 5 becomes 6, then 7.
    ++d->generation;
    emit opened();
}

bool TSerialPort::CancelOpening() {
    if (!d->opening) {
        return false;
    }
    d->backend->cancelOpen();
    return true;
}

QString TSerialPort::openedDevice() const {
    return d->openedDevice;
}
bool TSerialPort::DeviceLost() const {
    return d->lost;
}

} // namespace tqx
