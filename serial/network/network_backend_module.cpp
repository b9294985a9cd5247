// Finds and loads the network backend's module from the package's library folder, found from
// the program's own folder (kBinDirToModuleDir); the build tree mirrors that layout. Only
// that folder is looked in, never the working directory or a search path.
#include "network_serial_backend.h"
#include "serial_error.h"
#include "tqx_config.h"

#include <QCoreApplication>
#include <QDir>
#include <QLibrary>

namespace tqx {

namespace {

using CreateBackend = SerialBackend* (*)();

// Empty without an application object, which every program with a port has.
QString moduleBaseName() {
    if (!QCoreApplication::instance()) {
        return {};
    }
    return QDir::cleanPath(QCoreApplication::applicationDirPath() + QLatin1Char('/') +
                           QLatin1String(kBinDirToModuleDir) +
                           QStringLiteral("/tqxserial-network"));
}

// Loaded once and kept: its backends' code must outlive every backend it made.
CreateBackend loadModule() {
    static QString failure;
    static const CreateBackend create = [] {
        const QString name = moduleBaseName();
        if (name.isEmpty()) {
            failure = QStringLiteral("no application object");
            return CreateBackend(nullptr);
        }
        QLibrary module(name);
        module.setLoadHints(QLibrary::PreventUnloadHint);
        if (!module.load()) {
            failure = module.errorString();
            return CreateBackend(nullptr);
        }
        auto made =
            reinterpret_cast<CreateBackend>(module.resolve("tqxCreateNetworkSerialBackend"));
        if (!made) {
            failure = module.errorString();
        }
        return made;
    }();
    if (!create) {
        throw SerialError(SerialError::Kind::General,
                          QStringLiteral("Network ports need the network part of tqxload, which "
                                         "could not be loaded (%1). Reinstall tqxload.")
                              .arg(failure));
    }
    return create;
}

} // namespace

std::unique_ptr<SerialBackend> createNetworkSerialBackend() {
    return std::unique_ptr<SerialBackend>(loadModule()());
}

} // namespace tqx
