// What a person should check after a load failed on its port or heard nothing: the serial
// port list for a local device; the address, the server and the network for a network port.
#pragma once

#include "load/load_run.h"

#include <QString>

namespace tqx::cli {

// The line that follows a load's own messages, or empty when they say all there is: after a
// port that failed to open, what to check; after a lost network connection or a time-out on
// a network port, the port named and what lies between.
QString adviceAfter(const LoadResult& result, const QString& device);

} // namespace tqx::cli
