// The station in its window: the application, its style and palette, the shipping status, and
// SIGTERM or SIGHUP stopping every load before the window goes.
#pragma once

#include "config/station_options.h"

namespace tqx::station {

int runStationWindow(int& argc, char* argv[], const StationOptions& options);

} // namespace tqx::station
