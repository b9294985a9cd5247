// TSerialPort: the queue of trigger, timer and lost-device events, delivered one at a time.
#include "serial_port_private.h"

#include <QDebug>
#include <QMetaObject>

namespace tqx {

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
    releaseEventWaiters();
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

} // namespace tqx
