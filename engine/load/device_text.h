// What a unit says of itself: the text it printed before the go-ahead (its boot monitor's
// banner), kept with the load's record so that a log tells which monitor each unit had.
//
// The text is trimmed of white space at both ends; every byte outside printable ASCII, and
// the backslash itself, is written \xNN (two lower-case hex digits), so the text is plain
// ASCII and reads back unambiguously. It is at most kDeviceTextLimit bytes long and never
// ends inside an escape.
#pragma once

#include <QByteArray>
#include <QString>

namespace tqx {

inline constexpr int kDeviceTextLimit = 256;

// The device text of raw received bytes, as described above.
QString deviceTextOf(const QByteArray& raw);

// Collects what the device prints until the go-ahead arrives, keeping the first bytes only.
class DeviceTextCapture {
public:
    // A received batch; ignored once the go-ahead has come.
    void take(const QByteArray& batch);
    // The go-ahead completed in the batches taken so far: what came from it on is dropped and
    // nothing more is taken.
    void goAhead();
    QString text() const { return deviceTextOf(bytes_); }
    const QByteArray& bytes() const { return bytes_; }

private:
    QByteArray bytes_;
    bool closed_ = false;
};

} // namespace tqx
