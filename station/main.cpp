// tqxload-station: loads many TQX520 units at once, one tqxload-cli child per load, in a
// window or headless.
#include "config/station_options.h"
#include "headless/headless_console.h"
#include "headless/headless_run.h"
#include "process/command_line.h"
#include "process/interrupt_watch.h"
#include "run/station.h"
#include "run/station_shipping.h"
#include "text/safe_text.h"
#include "window/focus_ring_style.h"
#include "window/shipping_status.h"
#include "window/station_palette.h"
#include "window/station_window.h"

#include <QApplication>
#include <QCoreApplication>
#include <QVBoxLayout>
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

// With a database named, the station's own log goes to the central record as it grows.
std::unique_ptr<StationShipping> startShipping(const Station& station) {
    if (station.config().database.isEmpty()) {
        return nullptr;
    }
    auto shipping = std::make_unique<StationShipping>(station.logPath(), station.config().database);
    QObject::connect(
        shipping.get(), &StationShipping::message, shipping.get(), [](const QString& text) {
            std::fprintf(stderr, "%s\n", tqx::safeText(text).toLocal8Bit().constData());
        });
    shipping->start();
    return shipping;
}

} // namespace

int main(int argc, char* argv[]) {
    // A reader of stdout or stderr that goes away must not end the station mid-load.
    HeadlessConsole::ignoreBrokenPipes();
    // 1. What was asked; the mode decides whether a display is needed at all.
    const ParsedStationLine parsed = parseStationLine(argumentsOf(argc, argv));
    if (!parsed.error.isEmpty()) {
        return tqx::refuseUsage(QStringLiteral("tqxload-station"), parsed.error);
    }
    const StationOptions& options = parsed.options;
    if (options.help) {
        std::fputs(stationHelpText().toLocal8Bit().constData(), stdout);
        return 0;
    }
    if (options.version) {
        std::printf("tqxload-station %s\n", tqx::kVersion);
        return 0;
    }

    // 2. Headless: no display, one line per result.
    if (options.mode != RunMode::Window) {
        QCoreApplication app(argc, argv);
        Station station(options.config);
        const auto shipping = startShipping(station);
        return runHeadless(station, options.mode == RunMode::HeadlessOnce, shipping.get());
    }

    // 3. The window.
    QApplication app(argc, argv);
    // The application owns the style it is given.
    QApplication::setStyle(new FocusRingStyle(QApplication::style()->name()));
    if (options.config.dark) {
        QApplication::setPalette(stationDarkPalette());
    }
    Station station(options.config);
    const auto shipping = startShipping(station);
    StationWindow window(station);
    addShippingStatus(qobject_cast<QVBoxLayout*>(window.layout()), shipping.get());
    window.show();
    if (options.startAuto) {
        window.setAuto(true);
    }
    // SIGTERM, or SIGHUP from a closed terminal: every running load is stopped and recorded
    // before the window goes, without the question that closing it by hand asks.
    const tqx::InterruptWatch interrupts([&station] {
        station.setAuto(false);
        station.stopAll();
        if (!station.anyLoading()) {
            QApplication::quit();
        } else {
            QObject::connect(&station, &Station::idle, qApp, &QApplication::quit);
        }
    });
    return QApplication::exec();
}
