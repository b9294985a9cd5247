// The one place where TSerialPort meets the operating system. A platform provides an
// implementation of SerialBackend (serial/posix/ on Linux) and the three free functions below;
// nothing else in serial/ makes a system call on the device.
//
// Contract: everything runs on the thread that owns the port. open() either leaves a
// configured device open or throws SerialError with nothing open. Handlers installed with
// setHandlers() are called from that thread's event loop when the device can be read or
// written; they are never called after close() or stopNotifications().
#pragma once

#include "serial_error.h"

#include <QString>
#include <functional>
#include <memory>

namespace tqx {

// Line settings applied at opening: always 8 data bits, no parity, one stop bit, no hardware
// flow control, DTR and RTS raised.
struct LineSettings {
    qint32 baud = 0; // 0 keeps the device's current rate
    bool xonXoffOutput =
        true;                 // the device's XOFF stops our output (never restarted by other bytes)
    bool xonXoffInput = true; // we send XOFF when our receive queue fills
    char xonChar = 17;
    char xoffChar = 19;
};

class SerialBackend {
public:
    // Result of a transfer that did not move data.
    static constexpr qint64 kWouldBlock = 0;
    static constexpr qint64 kDeviceGone = -1;

    virtual ~SerialBackend() = default;

    virtual void open(const QString& device, const LineSettings& settings) = 0;
    // Discards unsent output and unread input, then closes and releases the device.
    virtual void close() = 0;
    virtual bool isOpen() const = 0;

    // Bytes read (> 0), kWouldBlock when nothing is available, kDeviceGone when the device
    // has gone away (hang-up, end of file, I/O error).
    virtual qint64 read(char* data, qint64 max) = 0;
    // Bytes written (> 0), kWouldBlock when the driver takes nothing now, or kDeviceGone.
    virtual qint64 write(const char* data, qint64 size) = 0;
    // Blocks until the device can take output or the time passes; false on time-out or error.
    virtual bool waitWritable(int timeoutMs) = 0;
    // Bytes the driver holds that have not yet gone out on the line.
    virtual int driverOutputQueue() const = 0;
    // The line's rate in bits per second; 0 when unknown.
    virtual qint32 lineBaud() const = 0;
    virtual void setBreak(bool on) = 0;
    // Drops output the driver has not sent yet.
    virtual void discardDriverOutput() = 0;

    virtual void setHandlers(std::function<void()> readable, std::function<void()> writable) = 0;
    // The writable handler is only wanted while we have something to write.
    virtual void setWriteNotification(bool enabled) = 0;
    virtual void stopNotifications() = 0;

    // Ends an open() that is waiting (for a network peer), from an event handler that runs
    // during that wait: open() then throws SerialError Interrupted. Backends whose open()
    // never waits ignore it.
    virtual void cancelOpen() {}
    // Why the device went away, where the backend knows more than that it did; else empty.
    virtual QString lossReason() const { return {}; }

    // Where the backend's notes for the trace go: what bytes alone do not tell (a connection,
    // what was agreed with the far end, why it ended).
    void setNoteSink(std::function<void(const QString&)> sink) { noteSink_ = std::move(sink); }

protected:
    void note(const QString& text) const {
        if (noteSink_) {
            noteSink_(text);
        }
    }

private:
    std::function<void(const QString&)> noteSink_;
};

std::unique_ptr<SerialBackend> createSerialBackend();
// The backend for a device name: the network one for rfc2217:// and socket:// names, else
// the platform's own.
std::unique_ptr<SerialBackend> createSerialBackendFor(const QString& device);

enum class DeviceProbe { Absent, Available, Busy };
// Opens the device without configuring it and closes it again at once.
DeviceProbe probeDevice(const QString& device);

// The device for a port number when nobody said otherwise.
QString defaultDeviceForPort(quint16 comNumber);

// Creates or truncates the file, writes all of data and syncs it to the disk; throws
// SerialError InOut with systemErrorText() on failure.
void writeWholeFile(const QString& path, const QByteArray& data);

} // namespace tqx
