// Errors of reading the firmware file. The message is what a person reads; the number is the
// operating system's error (errno) it came from.
#pragma once

#include <QString>
#include <stdexcept>

namespace tqx {

// The message for an errno met while opening, measuring or reading a file:
// "File not found", "Invalid filename", "Too many open files", "File access denied",
// else "I/O error <n>".
QString fileErrorMessage(int systemError);

class FileError : public std::runtime_error {
public:
    explicit FileError(int systemError) : FileError(systemError, fileErrorMessage(systemError)) {}
    FileError(int systemError, const QString& message)
        : std::runtime_error(message.toStdString()), systemError_(systemError) {}

    int systemError() const { return systemError_; }
    QString message() const { return QString::fromStdString(what()); }

private:
    int systemError_;
};

} // namespace tqx
