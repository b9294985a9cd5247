// The station without a window, for scripts and production PCs without a display. Prints one
// line per slot per result on stdout and a closing summary; problems go to stderr.
// --once: loads every present slot once, then exits (0 every slot confirmed; 1 any
// failed or any slot's device absent). --auto: runs Auto until SIGINT, SIGTERM or SIGHUP, which
// stop the running loads cleanly; exits 0 when no load failed, else 1. Either way a record or a
// trace that could not be written makes it 1 and is named in the summary; a log that cannot be
// appended to at the start refuses every load (exit 64). A closed stdout or stderr never stops
// the run (headless_console.h). With a shipping, the summary also says how many records still
// wait in the log for the central record, and why (they are safe there: the exit code is not
// changed by it).
#pragma once

#include "run/station.h"

namespace tqx::station {

class StationShipping;

int runHeadless(Station& station, bool once, StationShipping* shipping = nullptr);

// The line a result prints: "<slot>: confirmed in 7.2 s", "<slot>: failed: <why>", always one
// line, with nothing in it that could disturb a terminal.
QString headlessResultLine(const SlotStatus& status, const QString& logPath);

} // namespace tqx::station
