// How a load's outcome is named outside the program: the command line's exit status and the
// word the load log records. One table, so the log and the exit status never disagree.
#pragma once

#include "load/load_run.h"

namespace tqx {

int exitCodeForOutcome(LoadOutcome outcome);
// "confirmed", "device-error", "timed-out", "file-problem", "port-error", "interrupted".
const char* logNameForOutcome(LoadOutcome outcome);

} // namespace tqx
