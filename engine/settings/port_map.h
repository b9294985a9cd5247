// Port numbers are the settings' currency (COM1 to COM50). Outside Windows, port n is the
// device named by key "COMn" in the optional [Ports] section of the settings file, else
// the platform's usual device for it (/dev/ttyS<n-1>). The value may also be a network port
// (rfc2217://HOST:PORT, socket://HOST:PORT; see serial/network/network_port_name.h), passed on
// as written.
#pragma once

#include <QString>

namespace tqx {

class SettingsStore;

// By the settings file in force (loaderSettingsStore).
QString deviceForPort(quint16 comNumber);
// By the given settings file (the command line may read another one).
QString deviceForPort(const SettingsStore& store, quint16 comNumber);

} // namespace tqx
