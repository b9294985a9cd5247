// Errors raised by the serial port. One type, with a kind for callers that must tell them apart;
// the message is what a person reads.
#pragma once

#include <QString>
#include <stdexcept>

namespace tqx {

class SerialError : public std::runtime_error {
public:
    enum class Kind {
        NoPortSelected,   // "The ComNumber property of the serial port has not been set"
        Conversion,       // "'%s' is not a valid integer value"
        BadId,            // "Specified comport doesn't exist"
        AlreadyOpen,      // "Device already open"
        OutOfMemory,      // "Out of memory"
        InOut,            // an operating-system error with its number
        PermissionDenied, // the device exists but we may not open it
        General,          // "Serial port error"
        TriggerTooLong,   // "Data trigger too long"
        NotOpen,          // "Device not open"
        BadTriggerHandle, // "Bad trigger handle"
        BufferTooSmall,   // "Output buffer too small for block"
        DeviceLost,       // the device went away while open
        Interrupted,      // an opening that waited was ended at the person's request
    };

    SerialError(Kind kind, const QString& message, int systemError = 0)
        : std::runtime_error(message.toStdString()), kind_(kind), systemError_(systemError) {}

    Kind kind() const { return kind_; }
    int systemError() const { return systemError_; }
    QString message() const { return QString::fromStdString(what()); }

private:
    Kind kind_;
    int systemError_;
};

} // namespace tqx
