#include "window/station_window_run.h"

#include "process/interrupt_watch.h"
#include "run/station.h"
#include "run/station_shipping.h"
#include "window/focus_ring_style.h"
#include "window/shipping_status.h"
#include "window/station_palette.h"
#include "window/station_window.h"

#include <QApplication>
#include <QVBoxLayout>

namespace tqx::station {

int runStationWindow(int& argc, char* argv[], const StationOptions& options) {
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

} // namespace tqx::station
