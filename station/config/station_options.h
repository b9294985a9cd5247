// The command line of tqxload-station, turned into a StationConfig and a mode. Parsing never
// exits and never prints; a problem comes back as text (exit status 64).
#pragma once

#include "config/slot_config.h"
#include "tqx_config.h"

#include <QStringList>

namespace tqx::station {

using tqx::kExitUsage;

enum class RunMode { Window, HeadlessOnce, HeadlessAuto };

struct StationOptions {
    StationConfig config;
    RunMode mode = RunMode::Window;
    bool startAuto = false; // --auto: Auto is on from the start
    bool help = false;
    bool version = false;
};

struct ParsedStationLine {
    StationOptions options;
    QString error;
};

ParsedStationLine parseStationLine(const QStringList& arguments);
QString stationHelpText();

} // namespace tqx::station
