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

// The text a person reads for an operating-system error number at the port: the port's own
// wording where it has one, else systemText().
QString systemErrorText(int code);

// The system's own text for the number, control characters blanked and blanks folded: for the
// messages that quote the system rather than the port's wording.
QString systemText(int code);

} // namespace tqx
