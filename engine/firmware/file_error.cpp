#include "firmware/file_error.h"

#include "system_error_text.h"

namespace tqx {

QString fileErrorMessage(int systemError) {
    // The firmware file's own wording; which number means what is the port's table.
    switch (systemErrorKind(systemError)) {
    case SystemErrorKind::FileNotFound:
        return QStringLiteral("File not found");
    case SystemErrorKind::PathNotFound:
    case SystemErrorKind::BadName:
        return QStringLiteral("Invalid filename");
    case SystemErrorKind::TooManyOpenFiles:
        return QStringLiteral("Too many open files");
    case SystemErrorKind::AccessDenied:
        return QStringLiteral("File access denied");
    default:
        return QStringLiteral("I/O error %1").arg(systemError);
    }
}

} // namespace tqx
