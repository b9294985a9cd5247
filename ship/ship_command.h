// One run of tqxload-ship, from its arguments to its exit status: what main() does once the
// application object exists. Prints on stdout and stderr as the program does; needs a
// QCoreApplication (--follow runs its event loop until SIGINT or SIGTERM).
#pragma once

#include <QStringList>

namespace tqx::ship {

// `arguments` as QCoreApplication::arguments() gives them, the program's name first.
int runShipCommand(const QStringList& arguments);

} // namespace tqx::ship
