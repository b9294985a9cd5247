// The station's shipper: sends its own load log to the central record while the station runs,
// in a thread of its own so that a slow or unreachable database never holds the window.
//
// Status and messages arrive on the thread that made this object. At the end the shipper
// sends what the last loads added, unless the database was already out of reach (then the
// records wait in the log for the next run, or for tqxload-ship).
#pragma once

#include "log_shipper.h"

#include <QObject>
#include <QThread>
#include <memory>

namespace tqx::station {

class Station;

class StationShipping : public QObject {
    Q_OBJECT
public:
    StationShipping(const QString& logPath, const QString& conninfo, QObject* parent = nullptr);
    ~StationShipping() override;

    const QString& logPath() const { return logPath_; }
    const ShipStatus& status() const { return status_; }

    // How often the log is looked at, and the longest wait between retries (tests shorten them).
    void setIntervals(int pollMs, int maxBackoffMs);
    void start();
    // Stops following; sends the rest first when the database was reachable. status() then
    // tells how many records still wait in the log, and why.
    void finish();

signals:
    void statusChanged(const tqx::ShipStatus& status);
    void message(const QString& text);

private:
    QString logPath_;
    QThread thread_;
    std::unique_ptr<LogShipper> shipper_;
    ShipStatus status_;
    bool running_ = false;
};

// With a database named, the station's own log goes to the central record as it grows (its
// messages on stderr); without one, nothing.
std::unique_ptr<StationShipping> startShipping(const Station& station);

} // namespace tqx::station
