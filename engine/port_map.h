// Port numbers are the settings' currency (COM1 to COM50). Outside Windows, port n is the
// device named by key "COMn" in the optional [Ports] section of the settings file, else
// /dev/ttyS<n-1>.
#pragma once

#include <QString>

namespace tqx {

QString deviceForPort(quint16 comNumber);

} // namespace tqx
