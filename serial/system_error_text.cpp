/*
 * Turns errno codes into message text. A code is first sorted into a SystemErrorKind through a
 * table; kinds with a fixed wording use it, and the rest fall back to the C library's own message,
 * tidied into a single line. EROFS thus gives "Disk is write-protected", while ELOOP, a BadName,
 * gives the system's text.
 */
#include "system_error_text.h"

#include <cerrno>
#include <cstring>

namespace tqx {

namespace {

struct KindOfError {
    int code;
    SystemErrorKind kind;
};

constexpr KindOfError kKinds[] = {
    {ENOENT, SystemErrorKind::FileNotFound},     {ENOTDIR, SystemErrorKind::PathNotFound},
    {ENAMETOOLONG, SystemErrorKind::BadName},    {ELOOP, SystemErrorKind::BadName},
    {EMFILE, SystemErrorKind::TooManyOpenFiles}, {ENFILE, SystemErrorKind::TooManyOpenFiles},
    {EACCES, SystemErrorKind::AccessDenied},     {EPERM, SystemErrorKind::AccessDenied},
    {EBADF, SystemErrorKind::InvalidHandle},     {ENOMEM, SystemErrorKind::OutOfMemory},
    {ENOSPC, SystemErrorKind::DiskFull},         {EROFS, SystemErrorKind::WriteProtected},
};

// A null result tells systemErrorText to use the system's message; a kind added without a case
// here ends up there too.
const char* portWording(SystemErrorKind kind) {
    switch (kind) {
    case SystemErrorKind::FileNotFound:
        return "File not found";
    case SystemErrorKind::PathNotFound:
        return "Path not found";
    case SystemErrorKind::TooManyOpenFiles:
        return "Too many open files";
    case SystemErrorKind::AccessDenied:
        return "File access denied";
    case SystemErrorKind::InvalidHandle:
        return "Invalid file handle";
    case SystemErrorKind::OutOfMemory:
        return "Insufficient memory";
    case SystemErrorKind::DiskFull:
        return "Disk is full";
    case SystemErrorKind::WriteProtected:
        return "Disk is write-protected";
    case SystemErrorKind::BadName: // the system says which of the two it was
    case SystemErrorKind::Other:
        break;
    }
    return nullptr;
}

} // namespace

SystemErrorKind systemErrorKind(int code) {
    for (const KindOfError& entry : kKinds) {
        if (entry.code == code) {
            return entry.kind;
        }
    }
    return SystemErrorKind::Other;
}

QString systemErrorText(int code) {
    if (const char* own = portWording(systemErrorKind(code))) {
        return QString::fromLatin1(own);
    }
    return systemText(code);
}

QString systemText(int code) {
    // strerror may reuse its buffer on the next call, so the text is copied into a QString at
    // once.
    QString text = QString::fromLocal8Bit(::strerror(code));
    for (QChar& c : text) {
        // simplified() trims and merges white space only, so other control characters are made
        // blanks first.
        if (c.unicode() < 32 || c.unicode() == 127) {
            c = QLatin1Char(' ');
        }
    }
    return text.simplified();
}

} // namespace tqx
