// station_screenshots: puts the station's window into a known scene against real simulators
// and saves a picture of it, so that a change to the window can be looked at and compared.
// scripts/station-screenshots runs it under Xvfb for every scene and palette.
//
//   station_screenshots --slots 1-64 [--auto] [--scan] [--absent] [--dark] [--size WxH]
//                       --out FILE.png
//
// 4 slots: two confirmed, one device error, one time-out (fewer slots: the first of those).
// 16 slots: besides those, loads under way at several line rates, a refused load, a stopped one
// and two absent devices (waiting for a unit with --auto). More: the 16, and absent devices for
// the rest. --absent: every device absent and no load, for the layout alone. Every
// unit prints its serial, which the slots' banner expression finds. --scan: a locked station
// taking serials by scan, the first half of the slots scanned and the rest waiting, and its
// unlock question in a picture of its own (FILE-unlock.png). The
// window is 1366x768 unless --size says otherwise.
#include "sim_process.h"
#include "station_fixture.h"
#include "window/focus_ring_style.h"
#include "window/slot_grid_view.h"
#include "window/station_palette.h"
#include "window/station_window.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPalette>
#include <QPixmap>
#include <QPushButton>
#include <QStyleFactory>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>
#include <memory>

using namespace tqx::station;

namespace {

struct Scene {
    QString name;
    QStringList simArgs; // empty name of a device: the slot's device is absent
    bool absent = false;
    bool stopLater = false;
};

QList<Scene> scenes(int slotCount) {
    QList<Scene> all{
        {"Bench A", {}, false, false},
        {"Bench B", {}, false, false},
        {"Bench C", {"--error-after", "300"}, false, false},
        {"Bench D", {"--ignore-load"}, false, false},
    };
    if (slotCount <= 4) {
        return all.mid(0, slotCount);
    }
    all += QList<Scene>{
        {"Bench E", {"--rate", "9600"}, false, false},
        {"Bench F", {}, false, false},
        {"Bench G", {"--rate", "38400"}, false, false},
        {"Bench H", {"--refuse-load"}, false, false},
        {"Bench I", {}, true, false},
        {"Bench J", {"--rate", "19200"}, false, false},
        {"Bench K", {}, false, false},
        {"Bench L", {"--rate", "9600"}, false, true},
        {"Bench M", {"--rate", "57600"}, false, false},
        {"Bench N", {}, true, false},
        {"Bench O", {}, false, false},
        {"Bench P", {"--upper"}, false, false},
    };
    for (int i = 17; i <= slotCount; ++i) {
        all.append({QStringLiteral("Bench %1").arg(i), {}, true, false});
    }
    return all.mid(0, slotCount);
}

int fail(const char* what) {
    std::fprintf(stderr, "station_screenshots: %s\n", what);
    return 1;
}

} // namespace

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    const QStringList args = QApplication::arguments();
    const int slotCount = args.value(args.indexOf("--slots") + 1).toInt();
    const QString out = args.value(args.indexOf("--out") + 1);
    const QStringList size = args.contains("--size")
                                 ? args.value(args.indexOf("--size") + 1).split(u'x')
                                 : QStringList{"1366", "768"};
    const QSize windowSize(size.value(0).toInt(), size.value(1).toInt());
    if (slotCount < 1 || slotCount > 64 || !args.contains("--out") || out.isEmpty() ||
        windowSize.width() < 640 || windowSize.height() < 480) {
        return fail("usage: station_screenshots --slots 1-64 [--auto] [--scan] [--absent] "
                    "[--dark] [--size WxH] --out FILE.png");
    }
    const bool absent = args.contains("--absent");
    // As the station sets it up, over Fusion for pictures that look alike on every desktop.
    QApplication::setStyle(new FocusRingStyle(QStyleFactory::create(QStringLiteral("Fusion"))));
    if (args.contains("--dark")) {
        QApplication::setPalette(stationDarkPalette());
    }

    QTemporaryDir dir;
    const QString firmware = dir.filePath("tqx520-v2.s19");
    if (!station_fixture::writeFile(firmware, station_fixture::sRecords(1500))) {
        return fail("cannot write the firmware file");
    }
    std::vector<std::unique_ptr<SimProcess>> sims;
    StationConfig config;
    config.firmware = firmware;
    config.traceFolder = dir.path();
    config.logPath = dir.filePath("loads.jsonl");
    config.settleMs = 200;
    const bool scan = args.contains("--scan");
    if (scan) {
        config.serialSource = SerialSource::Scan;
        config.locked = true;
    } else {
        config.serialFromBanner = QStringLiteral("S/N (\\S+)");
    }
    int unit = 0;
    for (const Scene& scene : scenes(slotCount)) {
        QString device = dir.filePath(scene.name + " absent");
        if (!scene.absent && !absent) {
            sims.push_back(std::make_unique<SimProcess>());
            device = sims.back()->start(
                scene.simArgs +
                QStringList{"--sessions", "0", "--serial",
                            QStringLiteral("TQX-%1").arg(++unit + 120, 6, 10, QLatin1Char('0'))});
            if (device.isEmpty()) {
                return fail("a simulator did not start");
            }
        }
        config.slotList << SlotConfig{scene.name, device, std::nullopt, false};
    }

    Station station(config, QStringLiteral(TQX_CLI_PATH));
    StationWindow window(station);
    window.resize(windowSize);
    window.show();
    for (int i = 0; scan && i < station.slotCount() / 2; ++i) {
        station.scan(QStringLiteral("TQX-%1").arg(i + 121, 6, 10, QLatin1Char('0')), i);
    }
    window.loadAllButton()->click();
    if (args.contains("--auto")) {
        window.setAuto(true);
    }
    const QList<Scene> list = scenes(slotCount);
    for (int i = 0; i < list.size(); ++i) {
        if (list[i].stopLater) {
            QTimer::singleShot(2000, &station, [&station, i] { station.stop(i); });
        }
    }
    // The time-out ends after 4 s and a whole load takes some 7 s: a little more lets every
    // fast slot end.
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < (absent ? 300 : 9500)) {
        QApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    window.selectSlot(2); // a failed slot: its output in the pane
    QApplication::processEvents(QEventLoop::AllEvents, 300);
    QElapsedTimer settle;
    settle.start();
    while (settle.elapsed() < 400) {
        QApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    if (!window.grab().save(out)) {
        return fail("cannot save the picture");
    }
    if (scan) {
        // The question Unlock asks, beside the window's picture; answered No.
        QString boxOut = out;
        boxOut.insert(boxOut.lastIndexOf(u'.'), QStringLiteral("-unlock"));
        bool saved = false;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, &poll, [&] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                poll.stop();
                saved = box->grab().save(boxOut);
                box->button(QMessageBox::No)->click();
            }
        });
        poll.start(100);
        window.unlockButton()->click();
        if (!saved) {
            return fail("cannot save the picture of the unlock question");
        }
        std::printf("%s\n", qPrintable(boxOut));
    }
    std::printf("%s\n", qPrintable(out));
    return 0;
}
