/*
 * Keeps a log shipper working on a thread of its own and mirrors its status on the owner's thread.
 * start() moves the shipper to the thread and queues follow(); finish() blocks while the shipper
 * makes its last try and moves itself back, then ends the thread. Status and messages cross by
 * queued connections, so status_ needs no lock.
 */
#include "run/station_shipping.h"

#include "run/station.h"
#include "text/safe_text.h"

#include <QMetaObject>
#include <cstdio>

namespace tqx::station {

StationShipping::StationShipping(const QString& logPath, const QString& conninfo, QObject* parent)
    : QObject(parent), logPath_(logPath),
      shipper_(std::make_unique<LogShipper>(logPath, conninfo)) {
    thread_.setObjectName(QStringLiteral("shipper"));
    connect(
        shipper_.get(), &LogShipper::statusChanged, this,
        [this](const ShipStatus& status) {
            status_ = status;
            emit statusChanged(status);
        },
        Qt::QueuedConnection);
    connect(shipper_.get(), &LogShipper::message, this, &StationShipping::message,
            Qt::QueuedConnection);
}

StationShipping::~StationShipping() {
    finish();
}

void StationShipping::setIntervals(int pollMs, int maxBackoffMs) {
    shipper_->setPollInterval(pollMs);
    shipper_->setMaxBackoff(maxBackoffMs);
}

void StationShipping::start() {
    if (running_) {
        return;
    }
    running_ = true;
    shipper_->moveToThread(&thread_);
    thread_.start();
    QMetaObject::invokeMethod(shipper_.get(), &LogShipper::follow, Qt::QueuedConnection);
}

void StationShipping::finish() {
    if (!running_) {
        return;
    }
    running_ = false;
    QThread* home = thread();
    LogShipper* shipper = shipper_.get();
    // Runs in the shipper's thread while the caller waits, so calling finish() from that thread
    // would deadlock.
    QMetaObject::invokeMethod(
        shipper,
        [shipper, home] {
            shipper->stop();
            if (shipper->status().state != ShipStatus::State::Waiting) {
                shipper->shipAvailable();
            }
            // Tested afresh, not as an else: the state may have become Waiting during
            // shipAvailable().
            if (shipper->status().state == ShipStatus::State::Waiting) {
                shipper->recountWaiting(); // loads since the last try count too
            }
            // Only the thread an object lives in can move it away, so this must happen before
            // quit().
            shipper->moveToThread(home);
        },
        Qt::BlockingQueuedConnection);
    thread_.quit();
    thread_.wait();
    // Status signals still queued have not arrived yet, so the final status is copied directly.
    status_ = shipper_->status();
}

std::unique_ptr<StationShipping> startShipping(const Station& station) {
    if (station.config().database.isEmpty()) {
        return nullptr;
    }
    auto shipping = std::make_unique<StationShipping>(station.logPath(), station.config().database);
    QObject::connect(
        shipping.get(), &StationShipping::message, shipping.get(), [](const QString& text) {
            std::fprintf(stderr, "%s\n", tqx::safeText(text).toLocal8Bit().constData());
        });
    shipping->start();
    return shipping;
}

} // namespace tqx::station
