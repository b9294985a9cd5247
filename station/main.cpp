// tqxload-station: loads many TQX520 units at once, one tqxload-cli child per load, in a
// window or headless.
#include "config/station_options.h"
#include "headless/headless_console.h"
#include "headless/headless_run.h"
#include "process/command_line.h"
#include "process/shared_options.h"
#include "run/station.h"
#include "run/station_shipping.h"
#include "window/station_window_run.h"

#include <QCoreApplication>

using namespace tqx::station;

int main(int argc, char* argv[]) {
    // A reader of stdout or stderr that goes away must not end the station mid-load.
    HeadlessConsole::ignoreBrokenPipes();
    // 1. What was asked; the mode decides whether a display is needed at all.
    const ParsedStationLine parsed = parseStationLine(tqx::argumentsOf(argc, argv));
    if (!parsed.error.isEmpty()) {
        return tqx::refuseUsage(QStringLiteral("tqxload-station"), parsed.error);
    }
    const StationOptions& options = parsed.options;
    if (options.help) {
        return tqx::printHelp(stationHelpText());
    }
    if (options.version) {
        return tqx::printVersion(QStringLiteral("tqxload-station"));
    }

    // 2. Headless: no display, one line per result.
    if (options.mode != RunMode::Window) {
        QCoreApplication app(argc, argv);
        Station station(options.config);
        const auto shipping = startShipping(station);
        return runHeadless(station, options.mode == RunMode::HeadlessOnce, shipping.get());
    }

    // 3. The window.
    return runStationWindow(argc, argv, options);
}
