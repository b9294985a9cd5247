// The station's window on the offscreen platform: how each slot state looks (words, icon,
// tone, legible in light and dark palettes), the summary line, the slots following real loads
// against simulators with the unit's own words, the safety questions, the trace in one action,
// the keyboard, and the view's redraws gathered on a timer.
#include "dark_palette.h"
#include "sim_process.h"
#include "slot_grid_view.h"
#include "slot_list_model.h"
#include "slot_look.h"
#include "slot_output_view.h"
#include "station_fixture.h"
#include "station_window.h"

#include <QApplication>
#include <QDesktopServices>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QStyleFactory>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <memory>

using namespace tqx;
using namespace tqx::station;
using namespace station_fixture;

Q_DECLARE_METATYPE(tqx::station::SlotState)
Q_DECLARE_METATYPE(tqx::station::SlotTone)
Q_DECLARE_METATYPE(tqx::station::SlotIcon)

namespace {

// Answers the next modal message box with `button` once it is open; `seen` says it came. The
// returned timer is gone once it has answered; delete it when no box is expected.
QPointer<QTimer> answerNextBox(QMessageBox::StandardButton button, bool* seen) {
    auto* timer = new QTimer;
    timer->setInterval(20);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, button, seen] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            timer->stop();
            timer->deleteLater();
            *seen = true;
            box->button(button)->click();
        }
    });
    timer->start();
    return timer;
}

QString screenText(const TerminalScreen* screen) {
    QString text;
    for (int r = 0; screen != nullptr && r < TerminalScreen::kRows; ++r) {
        text += QString::fromLatin1(screen->row(r)).trimmed() + '\n';
    }
    return text;
}

QString shown(const StationWindow& window, int row, int role = Qt::AccessibleTextRole) {
    return window.model()->index(row).data(role).toString();
}

// Receives what the window asks the desktop to open.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    void open(const QUrl& url) { opened << url; }
};

} // namespace

class TstStationWindow : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    QString firmware_;
    UrlCatcher urls_;

    StationConfig configFor(const QList<SlotConfig>& slotList) {
        StationConfig config;
        config.firmware = firmware_;
        config.traceFolder = dir_.path();
        config.logPath = dir_.filePath(QStringLiteral("window.jsonl"));
        config.slotList = slotList;
        return config;
    }
    QList<SlotConfig> absentSlots(int count) {
        QList<SlotConfig> list;
        for (int i = 0; i < count; ++i) {
            list << SlotConfig{QStringLiteral("Slot %1").arg(i + 1),
                               dir_.filePath(QStringLiteral("absent%1").arg(i)), std::nullopt,
                               false};
        }
        return list;
    }

private slots:
    void initTestCase() {
        QVERIFY(dir_.isValid());
        firmware_ = dir_.filePath(QStringLiteral("fw.s19"));
        QVERIFY(writeFile(firmware_, sRecords(1500)));
        QDesktopServices::setUrlHandler(QStringLiteral("file"), &urls_, "open");
    }
    void cleanupTestCase() { QDesktopServices::unsetUrlHandler(QStringLiteral("file")); }

    void slotLooks_data() {
        QTest::addColumn<SlotState>("state");
        QTest::addColumn<bool>("present");
        QTest::addColumn<bool>("hadItsLoad");
        QTest::addColumn<int>("percent");
        QTest::addColumn<QString>("loaderState");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("headline");
        QTest::addColumn<QString>("detail");
        QTest::addColumn<SlotTone>("tone");
        QTest::addColumn<SlotIcon>("icon");
        const QString none;
        QTest::newRow("ready") << SlotState::Idle << true << false << 0 << none << none << "Ready"
                               << "press Load all" << SlotTone::Neutral << SlotIcon::Ready;
        QTest::newRow("ready, unit already loaded")
            << SlotState::Idle << true << true << 0 << none << none << "Ready"
            << "this unit had its load: unplug it" << SlotTone::Neutral << SlotIcon::Ready;
        QTest::newRow("device absent")
            << SlotState::Idle << false << false << 0 << none << none << "Device absent"
            << "no unit or cable on this slot" << SlotTone::Absent << SlotIcon::Absent;
        QTest::newRow("waiting for a unit")
            << SlotState::Waiting << false << false << 0 << none << none << "Waiting for a unit"
            << "plug in the next unit" << SlotTone::Neutral << SlotIcon::Waiting;
        QTest::newRow("unit found")
            << SlotState::Settling << true << false << 0 << none << none << "Unit found"
            << "starting in a moment" << SlotTone::Busy << SlotIcon::Starting;
        QTest::newRow("waking the unit")
            << SlotState::Loading << true << false << 0 << "lsWaitForPrompt" << none
            << "Loading 0 %"
            << "waking the unit" << SlotTone::Busy << SlotIcon::Loading;
        QTest::newRow("sending") << SlotState::Loading << true << false << 42 << "lsSendingFile"
                                 << none << "Loading 42 %"
                                 << "sending the file" << SlotTone::Busy << SlotIcon::Loading;
        QTest::newRow("whole file sent")
            << SlotState::Loading << true << false << 100 << "lsSendingFile" << none
            << "Loading 100 %"
            << "waiting for the unit's answer" << SlotTone::Busy << SlotIcon::Loading;
        QTest::newRow("confirmed")
            << SlotState::Confirmed << true << true << 100 << none << none << "Confirmed"
            << "done - unplug the unit" << SlotTone::Good << SlotIcon::Confirmed;
        QTest::newRow("confirmed, unit removed")
            << SlotState::Confirmed << false << false << 100 << none << none << "Confirmed"
            << "unit removed" << SlotTone::Good << SlotIcon::Confirmed;
        QTest::newRow("failed: time-out")
            << SlotState::Failed << true << true << 0 << none << "Timed out - please see Help"
            << "Failed"
            << "Timed out" << SlotTone::Bad << SlotIcon::Failed;
        QTest::newRow("failed: first line of a long message")
            << SlotState::Failed << false << false << 30 << none
            << "The device /dev/ttyUSB3 has gone away.\nThe load has been stopped; reconnect "
               "the device and start the load again."
            << "Failed"
            << "The device /dev/ttyUSB3 has gone away." << SlotTone::Bad << SlotIcon::Failed;
        QTest::newRow("stopped") << SlotState::Stopped << true << true << 20 << none
                                 << "interrupted"
                                 << "Stopped"
                                 << "load it again" << SlotTone::Attention << SlotIcon::Stopped;
        QTest::newRow("confirmed, but not recorded")
            << SlotState::Confirmed << true << true << 100 << none << none << "Confirmed"
            << "NOT RECORDED: No space left on device" << SlotTone::Good << SlotIcon::Confirmed;
        QTest::newRow("confirmed, but no trace")
            << SlotState::Confirmed << true << true << 100 << none << none << "Confirmed"
            << "NO TRACE: none was written to /tmp/a.trc" << SlotTone::Good << SlotIcon::Confirmed;
        QTest::newRow("stopped, the loader killed")
            << SlotState::Stopped << true << true << 20 << none
            << "the loader did not stop within 10 s and was killed"
            << "Stopped"
            << "the loader did not stop within 10 s and was killed" << SlotTone::Attention
            << SlotIcon::Stopped;
    }
    void slotLooks() {
        QFETCH(SlotState, state);
        SlotStatus status;
        status.state = state;
        QFETCH(bool, present);
        QFETCH(bool, hadItsLoad);
        QFETCH(int, percent);
        status.present = present;
        status.awaitingNewUnit = hadItsLoad;
        status.percent = percent;
        QFETCH(QString, loaderState);
        QFETCH(QString, message);
        status.loaderState = loaderState;
        status.message = message;
        if (QByteArray(QTest::currentDataTag()).contains("not recorded")) {
            status.recordProblem = QStringLiteral("No space left on device");
        }
        if (QByteArray(QTest::currentDataTag()).contains("no trace")) {
            status.traceProblem = QStringLiteral("none was written to /tmp/a.trc");
        }
        const SlotLook look = slotLook(status);
        QTEST(look.headline, "headline");
        QTEST(look.detail, "detail");
        QTEST(look.tone, "tone");
        QTEST(look.icon, "icon");
    }

    // Every tone's tile keeps the text legible (WCAG AAA, 7:1) in a light and a dark palette,
    // and the verdicts differ in colour as well as in icon and words.
    void tilesReadInBothPalettes_data() {
        QTest::addColumn<QPalette>("palette");
        const std::unique_ptr<QStyle> fusion(QStyleFactory::create("Fusion"));
        QTest::newRow("light") << fusion->standardPalette();
        QTest::newRow("dark") << darkPalette();
    }
    void tilesReadInBothPalettes() {
        QFETCH(QPalette, palette);
        for (const SlotTone tone : {SlotTone::Neutral, SlotTone::Absent, SlotTone::Busy,
                                    SlotTone::Good, SlotTone::Bad, SlotTone::Attention}) {
            const double ratio =
                contrastRatio(palette.color(QPalette::Text), tileBackground(tone, palette));
            QVERIFY2(ratio >= 7.0,
                     qPrintable(QStringLiteral("tone %1: %2:1").arg(int(tone)).arg(ratio)));
        }
        QVERIFY(tileBackground(SlotTone::Good, palette) != tileBackground(SlotTone::Bad, palette));
    }

    void summaryLine_data() {
        QTest::addColumn<int>("confirmed");
        QTest::addColumn<int>("failed");
        QTest::addColumn<qint64>("ms");
        QTest::addColumn<QString>("text");
        QTest::newRow("nothing loaded yet")
            << 0 << 0 << qint64(-1)
            << "Confirmed 0     Failed 0     Yield -     Units/hour -     Loading 2";
        QTest::newRow("under a minute: no rate yet")
            << 2 << 1 << qint64(40000)
            << "Confirmed 2     Failed 1     Yield 66 %     Units/hour -     Loading 2";
        QTest::newRow("half an hour")
            << 27 << 3 << qint64(1800000)
            << "Confirmed 27     Failed 3     Yield 90 %     Units/hour 60 since 09:00     "
               "Loading 2";
        QTest::newRow("one failure never reads 100 %")
            << 199 << 1 << qint64(3600000)
            << "Confirmed 199     Failed 1     Yield 99 %     Units/hour 200 since 09:00     "
               "Loading 2";
    }
    void summaryLine() {
        QFETCH(int, confirmed);
        QFETCH(int, failed);
        QFETCH(qint64, ms);
        QTEST(
            stationSummary(confirmed, failed, 2, ms, ms < 0 ? QString() : QStringLiteral("09:00")),
            "text");
    }

    // Real loads: the slots follow them, the unit's words come from the loader's result, and
    // each slot's output shows under its name.
    void slotsFollowTheLoads() {
        SimProcess good;
        SimProcess silent;
        const QString goodDevice = good.start({"--rate", "115200", "--sessions", "0"});
        const QString silentDevice = silent.start({"--ignore-load", "--sessions", "0"});
        QVERIFY(!goodDevice.isEmpty() && !silentDevice.isEmpty());
        Station station(
            configFor({SlotConfig{"Bench A", goodDevice, std::nullopt, false},
                       SlotConfig{"Bench B", silentDevice, std::nullopt, false},
                       SlotConfig{"Bench C", dir_.filePath("absent"), std::nullopt, false}}),
            QStringLiteral(TQX_CLI_PATH));
        StationWindow window(station);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QCOMPARE(shown(window, 2),
                 QStringLiteral("Bench C: Device absent, no unit or cable on this slot"));
        QCOMPARE(window.currentSlot(), 0);

        window.loadAllButton()->click();
        QVERIFY(shown(window, 0).startsWith("Bench A: Loading"));
        QTRY_VERIFY_WITH_TIMEOUT(station.slot(0).percent > 0, 20000);
        QTRY_VERIFY(window.summary()->text().endsWith("Loading 2"));

        QTRY_COMPARE_WITH_TIMEOUT(
            shown(window, 0), QStringLiteral("Bench A: Confirmed, done - unplug the unit"), 30000);
        QTRY_COMPARE_WITH_TIMEOUT(shown(window, 1), QStringLiteral("Bench B: Failed, Timed out"),
                                  30000);
        QTRY_VERIFY(window.summary()->text().startsWith(
            "Confirmed 1     Failed 1     Yield 50 %     Units/hour -"));
        // The unit's own words, from the loader's result, on the slot.
        QCOMPARE(station.slot(0).deviceText,
                 QStringLiteral("TQX520 boot monitor 3.2\\x0d\\x0areboot."));
        QVERIFY(shown(window, 0, Qt::ToolTipRole)
                    .contains("The unit said: TQX520 boot monitor 3.2\\x0d\\x0areboot."));
        QCOMPARE(deviceTextHeadline(station.slot(1).deviceText),
                 QStringLiteral("TQX520 boot monitor 3.2"));

        // The pane shows the selected slot's output under its name.
        QVERIFY(window.paneTitle()->text().contains("Bench A"));
        QCOMPARE(window.outputView()->screen(), window.screenFor(0));
        QVERIFY2(screenText(window.screenFor(0)).contains("file transfer..."),
                 qPrintable(screenText(window.screenFor(0))));
        QVERIFY(!screenText(window.screenFor(1)).contains("file transfer..."));
        QVERIFY(screenText(window.screenFor(1)).contains("TQX520 boot monitor 3.2"));
        window.selectSlot(1);
        QVERIFY(window.paneTitle()->text().contains("Bench B"));
        QCOMPARE(window.outputView()->screen(), window.screenFor(1));

        // As wide as the window.
        const int before = window.outputView()->width();
        window.resize(window.width() + 200, window.height());
        QTRY_COMPARE(window.outputView()->width(), before + 200);
    }

    // A failed unit's trace is one action away: Enter, double-click or Open trace. A slot
    // without a trace opens the folder where traces go.
    void traceInOneAction() {
        SimProcess failing;
        const QString device = failing.start({"--error-after", "100", "--sessions", "0"});
        QVERIFY(!device.isEmpty());
        Station station(
            configFor({SlotConfig{"Bench A", device, std::nullopt, false},
                       SlotConfig{"Bench B", dir_.filePath("gone"), std::nullopt, false}}),
            QStringLiteral(TQX_CLI_PATH));
        StationWindow window(station);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const QUrl folder = QUrl::fromLocalFile(dir_.path());

        urls_.opened.clear();
        window.openTraceButton()->click();
        QCOMPARE(urls_.opened, QList<QUrl>{folder}); // nothing loaded yet

        window.loadAllButton()->click();
        QTRY_COMPARE_WITH_TIMEOUT(station.slot(0).state, SlotState::Failed, 30000);
        const QUrl trace = QUrl::fromLocalFile(station.slot(0).trace);
        QVERIFY(QFileInfo(station.slot(0).trace).isFile());

        urls_.opened.clear();
        window.slotView()->setFocus();
        QTest::keyClick(window.slotView(), Qt::Key_Return);
        const QRect tile = window.slotView()->visualRect(window.model()->index(0));
        // As a hand does it: a click, then the double-click.
        QTest::mouseClick(window.slotView()->viewport(), Qt::LeftButton, {}, tile.center());
        QTest::mouseDClick(window.slotView()->viewport(), Qt::LeftButton, {}, tile.center());
        window.openTraceButton()->click();
        QCOMPARE(urls_.opened, (QList<QUrl>{trace, trace, trace}));

        urls_.opened.clear();
        window.selectSlot(1);
        QTest::keyClick(window.slotView(), Qt::Key_Enter);
        QCOMPARE(urls_.opened, QList<QUrl>{folder});
    }

    // Stop all and Remove slot ask first while loads run; No (the default) changes nothing.
    void safetyQuestions_data() {
        QTest::addColumn<QString>("action");
        QTest::addColumn<bool>("loading");
        QTest::addColumn<int>("answer");
        QTest::addColumn<bool>("asked");
        QTest::addColumn<QStringList>("slotsAfter");
        QTest::addColumn<bool>("firstStillLoading");
        const QStringList both{"Bench A", "Bench B"};
        QTest::newRow("stop all, no")
            << "stop all" << true << int(QMessageBox::No) << true << both << true;
        QTest::newRow("stop all, yes")
            << "stop all" << true << int(QMessageBox::Yes) << true << both << false;
        QTest::newRow("remove the loading slot, no")
            << "remove" << true << int(QMessageBox::No) << true << both << true;
        QTest::newRow("remove the loading slot, yes: stopped, then removed")
            << "remove" << true << int(QMessageBox::Yes) << true << QStringList{"Bench B"} << false;
        QTest::newRow("remove an idle slot while another loads")
            << "remove other" << true << int(QMessageBox::Yes) << true << QStringList{"Bench A"}
            << true;
        QTest::newRow("nothing loading: remove without a question")
            << "remove" << false << int(QMessageBox::No) << false << QStringList{"Bench B"}
            << false;
    }
    void safetyQuestions() {
        QFETCH(QString, action);
        QFETCH(bool, loading);
        QFETCH(int, answer);
        SimProcess slow;
        const QString device = slow.start({"--rate", "9600", "--sessions", "0"});
        QVERIFY(!device.isEmpty());
        Station station(
            configFor({SlotConfig{"Bench A", device, std::nullopt, false},
                       SlotConfig{"Bench B", dir_.filePath("absent"), std::nullopt, false}}),
            QStringLiteral(TQX_CLI_PATH));
        StationWindow window(station);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        if (loading) {
            window.loadAllButton()->click();
            QTRY_VERIFY_WITH_TIMEOUT(station.slot(0).percent > 0, 20000);
        }
        window.selectSlot(action == "remove other" ? 1 : 0);

        bool asked = false;
        QPointer<QTimer> answering = answerNextBox(QMessageBox::StandardButton(answer), &asked);
        (action == "stop all" ? window.stopAllButton() : window.removeButton())->click();
        delete answering.data(); // still there when no question came
        QTEST(asked, "asked");

        QFETCH(bool, firstStillLoading);
        if (!firstStillLoading && loading) {
            QTRY_VERIFY_WITH_TIMEOUT(!station.anyLoading(), 15000);
        }
        QFETCH(QStringList, slotsAfter);
        QTRY_COMPARE(station.slotCount(), int(slotsAfter.size()));
        QStringList names;
        for (int i = 0; i < station.slotCount(); ++i) {
            names << station.slot(i).config.name;
        }
        QCOMPARE(names, slotsAfter);
        QCOMPARE(station.isLoading(0), firstStillLoading);
        QCOMPARE(window.model()->rowCount(), int(slotsAfter.size()));
    }

    // A log that cannot take records: told when the window opens, and no load starts; a record
    // lost during a run shows on its row and in the totals.
    void recordTroubleShows() {
        SimProcess sim;
        const QString device = sim.start({"--sessions", "0", "--rate", "115200"});
        QVERIFY(!device.isEmpty());
        QTemporaryDir run;
        StationConfig config = configFor({SlotConfig{"Bench A", device, std::nullopt, false}});
        config.logPath = run.filePath(QStringLiteral("loads.jsonl"));
        QVERIFY(QDir().mkdir(config.logPath));
        {
            Station station(config, QStringLiteral(TQX_CLI_PATH));
            StationWindow window(station);
            bool told = false;
            answerNextBox(QMessageBox::Ok, &told);
            window.show();
            QTRY_VERIFY(told);
            window.loadAllButton()->click();
            QVERIFY(!station.isLoading(0));
            QTRY_COMPARE(shown(window, 0),
                         QStringLiteral("Bench A: Failed, not loaded: the load log %1 cannot be "
                                        "written (not a regular file)")
                             .arg(config.logPath));
        }

        QVERIFY(QDir().rmdir(config.logPath));
        Station station(config, QStringLiteral(TQX_CLI_PATH));
        StationWindow window(station);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        window.loadAllButton()->click();
        QTRY_VERIFY_WITH_TIMEOUT(station.slot(0).percent > 0, 20000);
        QVERIFY(QFile::remove(config.logPath));
        QVERIFY(QDir().mkdir(config.logPath));
        QTRY_VERIFY_WITH_TIMEOUT(!station.isLoading(0), 30000);
        QTRY_COMPARE(shown(window, 0),
                     QStringLiteral("Bench A: Confirmed, NOT RECORDED: not a regular file"));
        QTRY_VERIFY(window.unrecordedWarning()->isVisible());
        QCOMPARE(window.unrecordedWarning()->text(),
                 QStringLiteral("1 record could not be written to %1: not a regular file")
                     .arg(config.logPath));
        if (qEnvironmentVariableIsSet("TQX_STATION_SCREENSHOT")) {
            window.grab().save(qEnvironmentVariable("TQX_STATION_SCREENSHOT"));
        }
    }

    void closingWhileLoadingAsks() {
        SimProcess slow;
        const QString device = slow.start({"--rate", "9600"});
        QVERIFY(!device.isEmpty());
        Station station(configFor({SlotConfig{"Bench A", device, std::nullopt, false}}),
                        QStringLiteral(TQX_CLI_PATH));
        StationWindow window(station);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        window.loadAllButton()->click();
        QTRY_VERIFY_WITH_TIMEOUT(station.slot(0).percent > 0, 20000);

        bool asked = false;
        answerNextBox(QMessageBox::No, &asked);
        window.close();
        QVERIFY(asked);
        QVERIFY(window.isVisible());
        QVERIFY(station.isLoading(0));

        asked = false;
        QSignalSpy idle(&station, &Station::idle);
        answerNextBox(QMessageBox::Yes, &asked);
        window.close();
        QVERIFY(asked);
        QVERIFY(idle.wait(15000));
        QTRY_VERIFY(!window.isVisible());
        QCOMPARE(station.slot(0).state, SlotState::Stopped);

        // Nothing loading: it closes without a word.
        window.show();
        QVERIFY(window.close());
    }

    // Few slots read as rows, many as a grid of tiles; the arrow keys move between them and
    // the pane follows; Alt+A turns Auto on and the window shows it.
    void keyboardAndLayout_data() {
        QTest::addColumn<int>("slotCount");
        QTest::addColumn<bool>("tiles");
        QTest::newRow("4 slots: rows") << 4 << false;
        QTest::newRow("16 slots: tiles") << 16 << true;
    }
    void keyboardAndLayout() {
        QFETCH(int, slotCount);
        QFETCH(bool, tiles);
        Station station(configFor(absentSlots(slotCount)), QStringLiteral(TQX_CLI_PATH));
        StationWindow window(station);
        window.resize(1100, 800);
        window.show();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        SlotGridView* view = window.slotView();
        QCOMPARE(view->showsTiles(), tiles);
        const QRect first = view->visualRect(window.model()->index(0));
        const QRect second = view->visualRect(window.model()->index(1));
        if (tiles) {
            QVERIFY(second.left() >= first.right() && second.top() == first.top());
        } else {
            QVERIFY(second.top() >= first.bottom() && first.width() >= view->width() * 3 / 4);
        }

        view->setFocus();
        QTest::keyClick(view, tiles ? Qt::Key_Right : Qt::Key_Down);
        QCOMPARE(window.currentSlot(), 1);
        QVERIFY(window.paneTitle()->text().contains("Slot 2"));
        QVERIFY(window.paneTitle()->text().contains("(absent)"));

        // A mnemonic presses its button as a click would, a moment later.
        QTest::keyClick(&window, Qt::Key_A, Qt::AltModifier);
        QTRY_VERIFY(station.autoMode());
        QVERIFY(window.autoButton()->text().contains("ON"));
        QVERIFY(window.windowTitle().contains("Auto on"));
        QCOMPARE(shown(window, 1),
                 QStringLiteral("Slot 2: Waiting for a unit, plug in the next unit"));
        QTest::keyClick(&window, Qt::Key_A, Qt::AltModifier);
        QTRY_VERIFY(!station.autoMode());
        QVERIFY(!window.windowTitle().contains("Auto"));
    }

    // Progress from many slots reaches the view as one redraw per slot per tick, not one per
    // event.
    void redrawsAreGathered() {
        Station station(configFor(absentSlots(3)), QStringLiteral(TQX_CLI_PATH));
        StationWindow window(station);
        QSignalSpy refreshed(window.model(), &SlotListModel::refreshed);
        QVERIFY(refreshed.wait(2000)); // start just after a tick
        QSignalSpy changed(window.model(), &QAbstractItemModel::dataChanged);
        for (int i = 0; i < 100; ++i) {
            emit station.slotChanged(0);
            emit station.slotChanged(2);
        }
        QCOMPARE(changed.count(), 0);
        QVERIFY(refreshed.wait(2000));
        QList<int> rows;
        for (const QList<QVariant>& args : changed) {
            rows << args.at(0).toModelIndex().row();
        }
        std::sort(rows.begin(), rows.end());
        QCOMPARE(rows, (QList<int>{0, 2}));
    }
};

QTEST_MAIN(TstStationWindow)
#include "tst_station_window.moc"
