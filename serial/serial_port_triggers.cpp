// TSerialPort: data and timer triggers, their handles and their expiry.
#include "serial_port_private.h"

#include <algorithm>

namespace tqx {

Trigger* TSerialPort::Private::find(quint16 handle) {
    for (auto& t : triggers) {
        if (t->handle == handle) {
            return t.get();
        }
    }
    return nullptr;
}

// While the counter is below kHandleCounterLimit the handles run 8, 16, up to 8 * 4095 = 32760,
// and a deleted one is not given out again. After that the lowest multiple of 8 that no trigger
// holds is taken, so a deleted handle may come back.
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

// Lost events stay queued whatever the handle, since they belong to the port and not to a trigger.
void TSerialPort::Private::dropEvents(quint16 handle) {
    std::erase_if(events, [handle](const PortEvent& e) {
        return e.kind != EventKind::Lost && e.handle == handle;
    });
}

void TSerialPort::Private::scheduleTimer(Trigger& t) {
    const qint32 wait = msUntil(t.expiryMs);
    t.clock->start(std::max(wait, 0));
}

void TSerialPort::Private::timerMoved(quint16 handle) {
    Trigger* t = find(handle);
    if (t != nullptr && t->active) {
        scheduleTimer(*t);
    }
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
    // Cleared before queueing, so one arming yields one event; the trigger stays in the list and
    // can be armed again.
    t->active = false;
    enqueue({EventKind::Timer, handle, {}});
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
    // The slot holds the handle, not the Trigger, and timerDue looks it up again. With the clock
    // itself as context, the connection ends when the trigger is destroyed.
    QObject::connect(t->clock.get(), &QTimer::timeout, t->clock.get(), [p = d.get(), handle] {
        try {
            p->timerDue(handle);
        } catch (const std::exception& e) {
            p->report(QString::fromUtf8(e.what()));
        }
    });
    whenMillisecondClockMoves(t->clock.get(), [p = d.get(), handle] { p->timerMoved(handle); });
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
    // Erasing destroys the trigger's clock too. Handlers run from deliverOne, not from the clock's
    // timeout, so a handler that deletes its own trigger does not destroy a QTimer in the middle
    // of its signal.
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
    // With the tick count at 100 and ticks = 2 the expiry is 103 * kTickMs, the start of tick 103,
    // so two whole ticks pass at least.
    t->expiryMs = msAfterTick(tickCount() + std::min(ticks, kMaxTicks));
    d->scheduleTimer(*t);
}

} // namespace tqx
