// TSerialPort: reading, the output ring, pending output, breaks and waits.
#include "serial_port_private.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QScopeGuard>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

namespace tqx {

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
        handedOn(n);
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
    const QString reason = backend->lossReason();
    lostMessage = reason.isEmpty()
                      ? QStringLiteral("The serial device %1 was disconnected.").arg(openedDevice)
                      : reason;
    enqueue({EventKind::Lost, 0, lostMessage});
    releaseWaiters();
}

// A pseudo-terminal reports an empty queue and a network port only its socket's, while the
// bytes wait further on; the line rate bounds how fast they can have gone out.
double TSerialPort::Private::wireEstimate() const {
    if (lineRate <= 0 || onWire <= 0) {
        return 0;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wireStamp).count();
    return std::max(0.0, onWire - seconds * lineRate / 10.0);
}

void TSerialPort::Private::handedOn(qint64 bytes) {
    onWire = wireEstimate() + double(bytes);
    wireStamp = std::chrono::steady_clock::now();
}

int TSerialPort::Private::queuedLocally() const {
    if (!open || lost) {
        return 0;
    }
    return int(outCount) + backend->driverOutputQueue();
}

int TSerialPort::Private::pending() const {
    if (!open || lost) {
        return 0;
    }
    const int driver = backend->driverOutputQueue();
    const int wire = int(std::ceil(wireEstimate()));
    return int(outCount) + std::max(driver, wire);
}

bool TSerialPort::Private::satisfied(PendingWaiter& w) {
    if (!open || lost) {
        w.seen = 0;
        return true;
    }
    // The line-rate estimate alone often shows the wait is not over (just after a batch):
    // then the driver's count, a system call, is left for the wake-up.
    const int estimated = int(outCount) + int(std::ceil(wireEstimate()));
    const int total = estimated > w.limit ? estimated : pending();
    w.seen = total;
    if (total <= w.limit) {
        return true;
    }
    if (outCount <= w.limit) {
        // The rest is beyond our ring: one wake when the line can have carried the excess
        // (a millisecond late rather than early, so that it is not armed twice). The ring's
        // own bytes wake the wait through the writable notifier instead. A line so fast that
        // the excess is gone within the millisecond is looked at again on the loop's next
        // pass rather than a whole millisecond later.
        const qint32 rate = lineRate;
        const qint64 excessBits = qint64(total - w.limit) * 10;
        qint64 ms = kUnknownRateWakeMs;
        if (rate > 0) {
            ms = excessBits * 1000 < rate ? 0 : (excessBits * 1000 + rate - 1) / rate + 1;
        }
        w.wake->start(int(std::min({ms, qint64(60000), w.msLeft()})));
    }
    return false;
}

void TSerialPort::Private::checkWaiters() {
    for (PendingWaiter* w : std::vector<PendingWaiter*>(waiters)) {
        if (satisfied(*w)) {
            w->done = true;
        }
    }
}

void TSerialPort::Private::releaseWaiters() {
    for (PendingWaiter* w : waiters) {
        w->done = true;
    }
}

void TSerialPort::Private::releaseEventWaiters() {
    for (PendingWaiter* w : waiters) {
        if (w->endOnEvent) {
            w->done = true;
        }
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
    if (open && !lost && queuedLocally() > 0) {
        // The device holds us off (XOFF); the break would wait for ever behind it.
        clearOutput();
        backend->setWriteNotification(false);
        backend->discardDriverOutput();
    }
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
        // Bytes with nowhere to go are an error, never a silent loss: a load must not count
        // them as sent, nor take its final answer for written.
        throw SerialError(SerialError::Kind::DeviceLost, d->lostMessage);
    }
    if (kOutSize - d->outCount < text.size()) {
        throw SerialError(SerialError::Kind::BufferTooSmall,
                          QStringLiteral("Output buffer too small for block"));
    }
    const qsizetype tail = (d->outHead + d->outCount) % kOutSize;
    const qsizetype first = std::min(text.size(), kOutSize - tail);
    char* ring = d->out.data();
    std::memcpy(ring + tail, text.constData(), size_t(first));
    std::memcpy(ring, text.constData() + first, size_t(text.size() - first));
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
            whenMillisecondClockMoves(&loop, [&loop] { loop.quit(); });
            timer.start(left);
            loop.exec();
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(left));
        }
    }
}

void TSerialPort::WaitForPendingAtMost(int limit, int timeoutMs) {
    d->waitForPending(limit, timeoutMs, false);
}

int TSerialPort::WaitForPendingAtMostOrEvent(int limit, int timeoutMs) {
    return d->waitForPending(limit, timeoutMs, true);
}

qint64 PendingWaiter::msLeft() const {
    const auto left = deadline - std::chrono::steady_clock::now();
    return std::max<qint64>(0, std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

std::unique_ptr<WaitTimer> TSerialPort::Private::takeWaitTimer() {
    if (spareWaitTimer) {
        return std::move(spareWaitTimer);
    }
    auto made = std::make_unique<WaitTimer>();
    made->timer.setSingleShot(true);
    made->timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&made->timer, &QTimer::timeout, [this, self = made.get()] {
        PendingWaiter* waiter = self->waiter;
        if (!waiter) {
            return;
        }
        if (satisfied(*waiter) || waiter->msLeft() == 0) {
            waiter->done = true;
        } else if (!self->timer.isActive()) {
            self->timer.start(int(waiter->msLeft()));
        }
    });
    return made;
}

int TSerialPort::Private::waitForPending(int limit, int timeoutMs, bool endOnEvent) {
    // One timer for both ends of the wait: a load waits once per batch.
    std::unique_ptr<WaitTimer> wake = takeWaitTimer();
    PendingWaiter waiter{limit, &wake->timer,
                         std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs),
                         endOnEvent};
    const auto giveBack = qScopeGuard([&] {
        std::erase(waiters, &waiter);
        wake->timer.stop();
        wake->waiter = nullptr;
        if (!spareWaitTimer) {
            spareWaitTimer = std::move(wake);
        }
    });
    if (satisfied(waiter) || timeoutMs <= 0) {
        return waiter.seen;
    }
    wake->waiter = &waiter;
    if (!wake->timer.isActive()) {
        wake->timer.start(timeoutMs);
    }
    waiters.push_back(&waiter);
    // A flag rather than a nested loop's quit(): quitting wakes the dispatcher through its
    // eventfd, three system calls on every batch of a load.
    while (!waiter.done) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return waiter.seen;
}

} // namespace tqx
