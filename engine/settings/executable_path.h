// Where the running program's executable file is, whatever the working directory.
#pragma once

#include <QString>

namespace tqx {

// Full path of the running executable as the operating system reports it.
QString executableFilePath();

} // namespace tqx
