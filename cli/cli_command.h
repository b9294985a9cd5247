// One run of tqxload-cli, from its arguments to its exit status: what main() does once the
// application object exists. Prints on stdout and stderr as the program does; needs a
// QCoreApplication, and at most one run at a time in a process (the load's state is shared).
#pragma once

#include <QStringList>

namespace tqx::cli {

// `arguments` as QCoreApplication::arguments() gives them, the program's name first.
int runCommandLine(const QStringList& arguments);

} // namespace tqx::cli
