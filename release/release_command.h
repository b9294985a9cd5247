// tqxload-release's whole run but main(): publish, list or recall releases in the central
// record. Returns the exit status.
#pragma once

#include <QStringList>

namespace tqx::release {

int runReleaseCommand(const QStringList& arguments);

} // namespace tqx::release
