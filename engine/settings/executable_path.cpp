#include "settings/executable_path.h"

#include <QCoreApplication>
#include <QFileInfo>

namespace tqx {

QString executableFilePath() {
    // Without an application object Qt cannot tell; the kernel always can.
    if (QCoreApplication::instance() != nullptr) {
        return QCoreApplication::applicationFilePath();
    }
    return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
}

} // namespace tqx
