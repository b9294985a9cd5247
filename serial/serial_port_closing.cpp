// TSerialPort: the trace of the traffic and closing the port.
#include "serial_port_private.h"

#include <optional>

namespace tqx {

// Writes the recorded traffic to a file and takes an opening down. setTracing() and close() share
// writeTrace(), which ends tracing and releases the recording before it writes, so a failed write
// leaves nothing to retry. A failed opening has its own path, which leaves tracing on.
void TSerialPort::Private::writeTrace() {
    tracing = tlOff;
    const QByteArray entries = trace.entries();
    trace.release();
    if (entries.isEmpty()) {
        return;
    }
    writeWholeFile(traceName, formatTrace(entries));
}

void TSerialPort::Private::note(const QString& text) {
    if (tracing == tlOn) {
        trace.note(text);
    }
}

// The opening's kind and system error survive a failed trace write; only the message grows, so
// callers can still tell failures apart.
[[noreturn]] void TSerialPort::Private::writeTraceOfFailedOpening(const SerialError& failure) {
    const QByteArray entries = trace.entries();
    trace.release();
    if (tracing == tlOn && !entries.isEmpty()) {
        try {
            writeWholeFile(traceName, formatTrace(entries));
        } catch (const SerialError& e) {
            throw SerialError(
                failure.kind(),
                failure.message() +
                    QStringLiteral("\nThe trace could not be written either: %1").arg(e.message()),
                failure.systemError());
        }
    }
    throw failure;
}

void TSerialPort::Private::close() {
    if (!open) {
        return;
    }
    // Cleared first, so a closing() handler that closes the port again returns at once.
    open = false;
    ++generation;
    // Held back until the end, so that the device is released even when the trace cannot be
    // written.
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

void TSerialPort::setTracing(TTraceLevel level) {
    switch (level) {
    case tlOff:
        d->tracing = tlOff;
        d->trace.release();
        break;
    case tlOn:
        // Repeating tlOn while recording keeps the entries so far.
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

} // namespace tqx
