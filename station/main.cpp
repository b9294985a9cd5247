// tqxload-station: loads many TQX520 units at once, one tqxload-cli child per load, in a
// window or headless.
#include "headless_run.h"
#include "station.h"
#include "station_options.h"
#include "station_window.h"

#include <QApplication>
#include <QCoreApplication>
#include <cstdio>
#include <memory>

using namespace tqx::station;

namespace {

QStringList argumentsOf(int argc, char* argv[]) {
    QStringList list;
    for (int i = 0; i < argc; ++i) {
        list << QString::fromLocal8Bit(argv[i]);
    }
    return list;
}

} // namespace

int main(int argc, char* argv[]) {
    // 1. What was asked; the mode decides whether a display is needed at all.
    const ParsedStationLine parsed = parseStationLine(argumentsOf(argc, argv));
    if (!parsed.error.isEmpty()) {
        std::fprintf(stderr,
                     "tqxload-station: %s\nTry 'tqxload-station --help' for more "
                     "information.\n",
                     parsed.error.toLocal8Bit().constData());
        return kExitUsage;
    }
    const StationOptions& options = parsed.options;
    if (options.help) {
        std::fputs(stationHelpText().toLocal8Bit().constData(), stdout);
        return 0;
    }
    if (options.version) {
        std::fputs("tqxload-station 2.10\n", stdout);
        return 0;
    }

    // 2. Headless: no display, one line per result.
    if (options.mode != RunMode::Window) {
        QCoreApplication app(argc, argv);
        Station station(options.config);
        return runHeadless(station, options.mode == RunMode::HeadlessOnce);
    }

    // 3. The window.
    QApplication app(argc, argv);
    Station station(options.config);
    StationWindow window(station);
    window.show();
    if (options.startAuto) {
        window.setAuto(true);
    }
    return QApplication::exec();
}
