// The one table of operating-system error numbers (errno): what each means for a file or a
// device, and the port's own wording for it. The port and the firmware file both read it, so
// they agree on what a number means; each words it as its messages are documented (a path
// that is not there is "Path not found" at the port and "Invalid filename" for the firmware).
#pragma once

#include <QString>

namespace tqx {

enum class SystemErrorKind {
    FileNotFound,
    PathNotFound,
    BadName, // too long, or too many symbolic links on the way
    TooManyOpenFiles,
    AccessDenied,
    InvalidHandle,
    OutOfMemory,
    DiskFull,
    WriteProtected,
    Other,
};

SystemErrorKind systemErrorKind(int code);

// The text a person reads for an operating-system error number: the port's own wording where
// it has one, else the system's text with control characters blanked and blanks folded.
QString systemErrorText(int code);

} // namespace tqx
