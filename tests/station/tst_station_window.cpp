// The station's window on the offscreen platform: how each slot state looks (words, icon,
// tone, legible in light and dark palettes), the summary line, the slots following real loads
// against simulators with the unit's own words, the safety questions, the trace in one action,
// the keyboard, and the view's redraws gathered on a timer.
#include "config/slots_file.h"
#include "dark_palette.h"
#include "run/failure_advice.h"
#include "run/retry_rules.h"
#include "run/station_totals.h"
#include "sim_process.h"
#include "station_fixture.h"
#include "window/focus_ring_style.h"
#include "window/slot_grid_view.h"
#include "window/slot_list_model.h"
#include "window/slot_look.h"
#include "window/slot_output_view.h"
#include "window/slot_tile_delegate.h"
#include "window/station_palette.h"
#include "window/station_window.h"
#include "window/word_fit.h"

#include <QApplication>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QStyleFactory>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <functional>
#include <memory>

using namespace tqx;
using namespace tqx::station;
using namespace station_fixture;

// Checks what an operator sees and can do in a StationWindow over a Station. Some tests call the
// functions behind the tiles with made-up slot states: words and tones, retry rules, totals, word
// fitting. The others build a configuration, a station and a window, in that order, then click or
// type, let the event loop run until simulators, loaders and timers have caught up, and compare
// widgets, model and station. The station is declared before its window and so outlives it. A
// modal question blocks the call that raised it, so a timer armed beforehand has to answer.
Q_DECLARE_METATYPE(tqx::station::SlotState)
Q_DECLARE_METATYPE(tqx::station::SlotTone)
Q_DECLARE_METATYPE(tqx::station::SlotIcon)
Q_DECLARE_METATYPE(tqx::LoadOutcome)
Q_DECLARE_METATYPE(tqx::station::SlotTaken)
Q_DECLARE_METATYPE(tqx::station::StationTotals)

namespace {

// Answers the next modal message box with `button` once it is open; `seen` says it came. The
// returned timer is gone once it has answered; delete it when no box is expected.
QPointer<QTimer> answerNextBox(QMessageBox::StandardButton button, bool* seen) {
    // The timer has no parent. If no box ever comes it keeps ticking and would answer some later
    // box, which is why the caller gets a pointer to delete it by.
    auto* timer = new QTimer;
    timer->setInterval(20);
    // The timer is also the connection's context, so the lambda goes with it. The variable behind
    // `seen` must live until the box has been answered.
    QObject::connect(timer, &QTimer::timeout, timer, [timer, button, seen] {
        // With no modal widget, or with one that is not a message box, the cast gives null and the
        // next tick tries again.
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            // Stopped before the click, so that this timer cannot press a button in a second box
            // the click may lead to. deleteLater is needed because the code runs inside the
            // timer's own signal.
            timer->stop();
            timer->deleteLater();
            *seen = true;
            // The box must offer the button asked for, since button() returns null for one it does
            // not have.
            box->button(button)->click();
        }
    });
    timer->start();
    return timer;
}

// Calls `step` with the open modal box every 20 ms until it returns true (it answered).
QPointer<QTimer> whileBoxOpen(std::function<bool(QMessageBox*)> step) {
    // Works like answerNextBox, except that the caller's function looks at the box and picks the
    // moment to answer.
    auto* timer = new QTimer;
    timer->setInterval(20);
    // The function is moved into the lambda and may be called many times. Whatever it captures by
    // reference has to live until it has returned true.
    QObject::connect(timer, &QTimer::timeout, timer, [timer, step = std::move(step)] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            // On false the timer goes on, and the next tick passes the box again, by then perhaps
            // with other text. The tests use this to wait for a change under an open question.
            if (step(box)) {
                timer->stop();
                timer->deleteLater();
            }
        }
    });
    timer->start();
    return timer;
}

// The Alt key of each button under `parent`, with its words.
QHash<QChar, QString> altKeys(const QWidget& parent) {
    QHash<QChar, QString> keys;
    for (const QAbstractButton* b : parent.findChildren<QAbstractButton*>()) {
        // findChildren also goes down into dialogs that have the window as parent. window() gives
        // a widget's own top-level widget, which tells the two apart.
        if (b->window() != &parent) {
            continue; // a box's own, while it is open over the window
        }
        // "St&op all" gives the key "o" with the words "stop all". A button without an ampersand,
        // or with one as its last character, has no key and is left out.
        const qsizetype amp = b->text().indexOf(u'&');
        if (amp >= 0 && amp + 1 < b->text().size()) {
            keys.insert(b->text().at(amp + 1).toLower(), b->text().remove(u'&').toLower());
        }
    }
    // Both key and words are in lower case, so comparisons do not depend on how a label is
    // capitalised. If two buttons share a key, the one found later replaces the earlier.
    return keys;
}

// A box's Alt keys that the window gives to something else: a box's button may share a key
// only with the window's button whose words it repeats ("St&op all" and "St&op all loads").
QStringList keysMeaningOtherThings(const QWidget& window, const QMessageBox& box) {
    // Call this while the box is open and its buttons have their final text, since the labels are
    // read at this moment.
    const QHash<QChar, QString> ours = altKeys(window);
    const QHash<QChar, QString> theirs = altKeys(box);
    QStringList clashes;
    for (auto it = theirs.cbegin(); it != theirs.cend(); ++it) {
        // For "o" the box's "stop all loads" contains the window's "stop all", so that is no
        // clash. A key the window does not use cannot clash either.
        if (ours.contains(it.key()) && !it.value().contains(ours.value(it.key()))) {
            clashes << QStringLiteral("Alt+%1: \"%2\" here, \"%3\" in the window")
                           .arg(it.key(), it.value(), ours.value(it.key()));
        }
    }
    return clashes;
}

// A null screen gives an empty text, because the loop condition tests the pointer first. Rows are
// trimmed, so callers search for words without minding the padding.
QString screenText(const TerminalScreen* screen) {
    QString text;
    for (int r = 0; screen != nullptr && r < TerminalScreen::kRows; ++r) {
        text += QString::fromLatin1(screen->row(r)).trimmed() + '\n';
    }
    return text;
}

// The default role gives the whole tile as one text, such as "Bench C: Device absent, no unit or
// cable on this slot", so one comparison covers name, headline and detail.
QString shown(const StationWindow& window, int row, int role = Qt::AccessibleTextRole) {
    return window.model()->index(row).data(role).toString();
}

// Receives what the window asks the desktop to open.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    // In the order of the requests. Tests clear it before an action and then compare the whole
    // list, so an extra request fails as surely as a lost one.
    QList<QUrl> opened;
public slots:
    // Has to be a slot with this name, since setUrlHandler finds it by the string "open".
    void open(const QUrl& url) { opened << url; }
};

} // namespace

// The tests share the temporary folder, the firmware file, the URL catcher and, unless they set
// their own, the load log. A test that counts records therefore needs a log of its own.
class TstStationWindow : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    // Written once with 1500 data lines of 16 bytes each, 24000 bytes in all, and a closing line.
    // The tests read this file and never rewrite it.
    QString firmware_;
    UrlCatcher urls_;

    // Gives the settings the tests have in common and leaves the rest at their defaults. No slots
    // file is named, so a test that needs one sets it.
    StationConfig configFor(const QList<SlotConfig>& slotList) {
        StationConfig config;
        config.firmware = firmware_;
        config.traceFolder = dir_.path();
        config.logPath = dir_.filePath(QStringLiteral("window.jsonl"));
        config.slotList = slotList;
        return config;
    }
    // The device paths lie in the temporary folder and are never created, so the slots stay
    // absent. Names count from 1 and paths from 0: "Slot 1" has the device absent0.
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
        // The window remembers its pane in the user's settings: the test's own, emptied.
        QStandardPaths::setTestModeEnabled(true);
        // This must follow the switch to test mode; the other way round it would empty the
        // settings of the user's own station. outputPaneFolds later relies on what the windows
        // store here.
        QSettings(QStringLiteral("tqxload"), QStringLiteral("tqxload-station")).clear();
        firmware_ = dir_.filePath(QStringLiteral("fw.s19"));
        QVERIFY(writeFile(firmware_, sRecords(1500)));
        // From here on a request to open a file: URL ends in urls_.opened, and no viewer or file
        // manager starts on the machine running the tests.
        QDesktopServices::setUrlHandler(QStringLiteral("file"), &urls_, "open");
    }
    // The handler points at a member of this test object, so it is taken out before that member
    // goes.
    void cleanupTestCase() { QDesktopServices::unsetUrlHandler(QStringLiteral("file")); }

    void slotLooks_data() {
        // QFETCH and QTEST move these enums through QVariant, for which the metatype declarations
        // at the top are needed.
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
        // Only hadItsLoad differs from the row before. A Ready slot whose unit already had its
        // load asks for the unit to be unplugged.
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
        // The loader reports the same state as in the row before. It is the 100 % alone that turns
        // "sending the file" into "waiting for the unit's answer".
        QTest::newRow("whole file sent")
            << SlotState::Loading << true << false << 100 << "lsSendingFile" << none
            << "Loading 100 %"
            << "waiting for the unit's answer" << SlotTone::Busy << SlotIcon::Loading;
        QTest::newRow("confirmed")
            << SlotState::Confirmed << true << true << 100 << none << none << "Confirmed"
            << "done - unplug the unit" << SlotTone::Good << SlotIcon::Confirmed;
        // The verdict stays on the tile after the unit has gone; only the advice to unplug it is
        // replaced.
        QTest::newRow("confirmed, unit removed")
            << SlotState::Confirmed << false << false << 100 << none << none << "Confirmed"
            << "unit removed" << SlotTone::Good << SlotIcon::Confirmed;
        // The message's " - please see Help" is expected to be dropped, and only "Timed out" is
        // left on the tile.
        QTest::newRow("failed: time-out")
            << SlotState::Failed << true << true << 0 << none << "Timed out - please see Help"
            << "Failed"
            << "Timed out" << SlotTone::Bad << SlotIcon::Failed;
        // A tile has room for one sentence, so the detail ends at the first line break of the
        // message.
        QTest::newRow("failed: first line of a long message")
            << SlotState::Failed << false << false << 30 << none
            << "The device /dev/ttyUSB3 has gone away.\nThe load has been stopped; reconnect "
               "the device and start the load again."
            << "Failed"
            << "The device /dev/ttyUSB3 has gone away." << SlotTone::Bad << SlotIcon::Failed;
        // The plain message "interrupted" tells the operator nothing new and gives way to "load it
        // again". The row with the killed loader shows that a more telling message is kept.
        QTest::newRow("stopped") << SlotState::Stopped << true << true << 20 << none
                                 << "interrupted"
                                 << "Stopped"
                                 << "load it again" << SlotTone::Attention << SlotIcon::Stopped;
        // The load itself succeeded, so tone and icon stay those of a confirmed unit. The
        // recording problem takes the place of the usual advice to unplug.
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
    // Fills a SlotStatus by hand and compares the four parts of its look; no station or window is
    // involved.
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
        // The two problem texts have no column of their own and are chosen by words in the row's
        // name. Renaming such a row without these words would leave the problem unset.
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

    // A failed tile says what to do next, by how the load failed, with the unit's own words.
    void failureSaysWhatToDo_data() {
        QTest::addColumn<LoadOutcome>("outcome");
        QTest::addColumn<QByteArray>("output");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("detail");
        // Ordinary output that comes before an error line. It lets the rows check that the unit's
        // error is found behind other text, and that without an error line no words are made up.
        const QByteArray banner = "TQX520 boot monitor 3.2\r\nreboot.\r\nfile transfer...\r\n";
        QTest::newRow("refused, in the unit's words")
            << LoadOutcome::DeviceError << banner + "error 42\r\n"
            << "Error sending file"
            << "Set it aside: unit refused (error 42)";
        // The control bytes 1b and 07 must come out spelled as \x1b and \x07, so that what a unit
        // sends cannot act on the display.
        QTest::newRow("refused, the unit's words made safe")
            << LoadOutcome::DeviceError << QByteArray("error 7\x1b]0;owned\x07\r\n")
            << "Error sending file"
            << "Set it aside: unit refused (error 7\\x1b]0;owned\\x07)";
        // The output has no error line, so the detail ends after "unit refused" without empty
        // brackets.
        QTest::newRow("refused without words")
            << LoadOutcome::DeviceError << banner << "Error sending file"
            << "Set it aside: unit refused";
        QTest::newRow("no answer") << LoadOutcome::TimedOut << banner << "Timed out"
                                   << "Re-seat the unit and its cable, load again: no answer";
        QTest::newRow("port lost")
            << LoadOutcome::PortError << QByteArray() << "The device /dev/ttyUSB3 has gone away."
            << "Re-seat the cable, load again: port lost";
        // The cause named in the message is left out of the tile: it is the file that is at fault,
        // and the operator is told whom to call.
        QTest::newRow("firmware refused")
            << LoadOutcome::FileProblem << QByteArray() << "not loaded: fw.s19 line 3: bad sum"
            << "Call the line engineer: firmware file problem";
        // An outcome for which no advice applies passes the loader's message through unchanged.
        QTest::newRow("the loader died: its own words")
            << LoadOutcome::Interrupted << banner
            << "the loader ended unexpectedly (signal 9) after line 3"
            << "the loader ended unexpectedly (signal 9) after line 3";
    }
    void failureSaysWhatToDo() {
        QFETCH(LoadOutcome, outcome);
        QFETCH(QByteArray, output);
        QFETCH(QString, message);
        SlotStatus status;
        status.state = SlotState::Failed;
        status.present = true;
        status.outcome = outcome;
        status.message = message;
        // The unit's words are taken from its output only when the unit itself refused. For the
        // other outcomes unitSaid stays empty and the advice depends on the outcome and the
        // message.
        if (outcome == LoadOutcome::DeviceError) {
            status.unitSaid = unitErrorWords(output);
        }
        QTEST(slotLook(status).detail, "detail");
    }

    // Which slots Load all and Load failed again take.
    void retryRules_data() {
        QTest::addColumn<SlotState>("state");
        QTest::addColumn<bool>("present");
        QTest::addColumn<bool>("sameUnit"); // the unit in the slot has had its load
        QTest::addColumn<bool>("loading");
        QTest::addColumn<SlotTaken>("byLoadAll");
        QTest::addColumn<SlotTaken>("byFailedAgain");
        QTest::newRow("never loaded")
            << SlotState::Idle << true << false << false << SlotTaken::Yes << SlotTaken::DidNotFail;
        QTest::newRow("failed, the unit still in")
            << SlotState::Failed << true << true << false << SlotTaken::Yes << SlotTaken::Yes;
        // Compare with the next row: the states are equal and only sameUnit differs. Load all
        // skips the confirmed unit while it stays in and takes the slot again once another unit is
        // there.
        QTest::newRow("confirmed, the unit still in")
            << SlotState::Confirmed << true << true << false << SlotTaken::AlreadyLoaded
            << SlotTaken::DidNotFail;
        QTest::newRow("confirmed, a new unit plugged in since")
            << SlotState::Confirmed << true << false << false << SlotTaken::Yes
            << SlotTaken::DidNotFail;
        QTest::newRow("stopped") << SlotState::Stopped << true << true << false << SlotTaken::Yes
                                 << SlotTaken::DidNotFail;
        // The missing device counts before the failure: there is nothing to load, so both choices
        // answer Absent.
        QTest::newRow("failed, no device now") << SlotState::Failed << false << false << false
                                               << SlotTaken::Absent << SlotTaken::Absent;
        QTest::newRow("loading") << SlotState::Loading << true << false << true
                                 << SlotTaken::Loading << SlotTaken::Loading;
    }
    void retryRules() {
        QFETCH(SlotState, state);
        QFETCH(bool, present);
        QFETCH(bool, sameUnit);
        QFETCH(bool, loading);
        SlotStatus status;
        status.state = state;
        status.present = present;
        status.awaitingNewUnit = sameUnit;
        // The same status is put to both choices, so each row shows how Load all and Load failed
        // again differ for one slot.
        QTEST(takesSlot(LoadChoice::All, status, loading), "byLoadAll");
        QTEST(takesSlot(LoadChoice::FailedAgain, status, loading), "byFailedAgain");
    }

    // Real loads: one unit retried alone, the failed ones again, and Load all leaving a
    // confirmed unit alone and saying so.
    void retryingUnits() {
        // Bench A has a unit that confirms and Bench B one that refuses each load, which gives
        // both verdicts side by side. Each simulator has to last for several loads.
        SimProcess good;
        SimProcess failing;
        const QString goodDevice = good.start({"--rate", "115200", "--sessions", "0"});
        const QString failingDevice =
            failing.start({"--rate", "115200", "--error-after", "100", "--sessions", "0"});
        QVERIFY(!goodDevice.isEmpty() && !failingDevice.isEmpty());
        Station station(configFor({SlotConfig{"Bench A", goodDevice, std::nullopt, false},
                                   SlotConfig{"Bench B", failingDevice, std::nullopt, false}}),
                        QStringLiteral(TQX_CLI_PATH));
        StationWindow window(station);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        window.loadAllButton()->click();
        // Waits for the loads of both slots. Reading the states earlier could find one slot still
        // loading.
        QTRY_VERIFY_WITH_TIMEOUT(!station.anyLoading(), 40000);
        QCOMPARE(station.slot(0).state, SlotState::Confirmed);
        QCOMPARE(station.slot(1).state, SlotState::Failed);

        // The loads start within the click itself, so the next two lines can check at once,
        // without a wait, which slot was taken.
        window.loadFailedButton()->click();
        QVERIFY(!station.isLoading(0));
        QVERIFY(station.isLoading(1));
        QTRY_VERIFY_WITH_TIMEOUT(!station.anyLoading(), 40000);
        // One failure from Load all and one from this retry. The counter is per slot and goes on
        // across loads.
        QCOMPARE(station.slot(1).failed, 2);

        // Bench A is confirmed with its unit still in, so only Bench B is taken. The notice must
        // say why one slot was passed over.
        window.loadAllButton()->click();
        QVERIFY(!station.isLoading(0));
        QVERIFY(station.isLoading(1));
        QVERIFY2(window.notice()->text().contains("1 slot left alone: its unit is already "
                                                  "confirmed"),
                 qPrintable(window.notice()->text()));
        QTRY_VERIFY_WITH_TIMEOUT(!station.anyLoading(), 40000);

        // R on the confirmed tile loads that unit alone, on purpose.
        window.selectSlot(0);
        // R belongs to the tile view, so the view needs the focus before the key is sent.
        window.slotView()->setFocus();
        QTest::keyClick(window.slotView(), Qt::Key_R);
        QVERIFY(station.isLoading(0));
        QVERIFY(!station.isLoading(1));
        QTRY_VERIFY_WITH_TIMEOUT(!station.anyLoading(), 40000);
        // Two confirmed loads on Bench A: the first Load all and this R. The two clicks in between
        // did not touch it.
        QCOMPARE(station.slot(0).confirmed, 2);
    }

    // Every tone's tile keeps the text legible (WCAG AAA, 7:1) in a light and a dark palette,
    // and the verdicts differ in colour as well as in icon and words.
    void tilesReadInBothPalettes_data() {
        QTest::addColumn<QPalette>("palette");
        QTest::addColumn<bool>("dark");
        // create() hands the style to the caller, hence the smart pointer. The rows keep copies of
        // the palette, so the style may go when this method ends.
        const std::unique_ptr<QStyle> fusion(QStyleFactory::create("Fusion"));
        QTest::newRow("light") << fusion->standardPalette() << false;
        QTest::newRow("a desktop's dark") << darkPalette() << true;
        QTest::newRow("the station's own dark") << stationDarkPalette() << true;
    }
    void tilesReadInBothPalettes() {
        QFETCH(QPalette, palette);
        for (const SlotTone tone : {SlotTone::Neutral, SlotTone::Absent, SlotTone::Busy,
                                    SlotTone::Good, SlotTone::Bad, SlotTone::Attention}) {
            // The contrast ratio runs from 1:1 for equal brightness to 21:1 for black on white. It
            // is computed on the colours themselves, so no window is painted.
            const double ratio =
                contrastRatio(palette.color(QPalette::Text), tileBackground(tone, palette));
            QVERIFY2(ratio >= 7.0,
                     qPrintable(QStringLiteral("tone %1: %2:1").arg(int(tone)).arg(ratio)));
        }
        QVERIFY(tileBackground(SlotTone::Good, palette) != tileBackground(SlotTone::Bad, palette));
        // Dark, confirmed, loading and absent differ in brightness, not in hue alone.
        QFETCH(bool, dark);
        if (dark) {
            // The ratio depends on brightness only: a red and a green of the same luminance give
            // 1.0 and would fail here. With 1.3 the neighbouring tones can be told apart without
            // seeing hue.
            for (const auto& [a, b] : {std::pair{SlotTone::Good, SlotTone::Busy},
                                       std::pair{SlotTone::Busy, SlotTone::Absent}}) {
                const double apart =
                    contrastRatio(tileBackground(a, palette), tileBackground(b, palette));
                QVERIFY2(
                    apart >= 1.3,
                    qPrintable(
                        QStringLiteral("tones %1 and %2: %3").arg(int(a)).arg(int(b)).arg(apart)));
            }
        }
    }

    // The totals: units, not loads; a stop and a file problem are not the unit's failures, and
    // units an hour come from the last 15 minutes once 10 units are done.
    void totals_data() {
        // In the rows the seven numbers are confirmed, failed, stopped, loading, station problems,
        // confirmed at the first load, and loads. So {5, 3, 0, 0, 0, 4, 12} is 5 confirmed and 3
        // failed units, 4 of them good at once, in 12 loads.
        QTest::addColumn<StationTotals>("totals");
        QTest::addColumn<QList<int>>("doneAtMinute");
        QTest::addColumn<int>("nowMinute");
        QTest::addColumn<QString>("text");
        const QList<int> none;
        QList<int> steady; // one unit a minute for half an hour
        for (int m = 1; m <= 30; ++m) {
            steady << m;
        }
        QList<int> burstThenSlow; // 40 units in the first 5 minutes, then 1 every 5 minutes
        // u / 8 is whole-number division: units 0 to 7 are done at minute 0, and units 32 to 39 at
        // minute 4.
        for (int u = 0; u < 40; ++u) {
            burstThenSlow << u / 8;
        }
        // Minutes 10, 15 and so on up to 60 are 11 more units, which makes 51 with the 40 of the
        // burst.
        for (int m = 10; m <= 60; m += 5) {
            burstThenSlow << m;
        }
        QTest::newRow("nothing loaded yet") << StationTotals{0, 0, 0, 2, 0, 0, 0} << none << 0
                                            << "Confirmed 0     Failed 0     Stopped 0     Yield - "
                                               "    Loads 0     Units/hour -     "
                                               "Loading 2";
        // The yield is confirmed over confirmed plus failed: 1 of 1 is 100 %, and the three stops
        // enter neither side. They are not among the loads either.
        QTest::newRow("stops are not failures and leave the yield alone")
            << StationTotals{1, 0, 3, 0, 0, 1, 1} << QList<int>{1} << 2
            << "Confirmed 1     Failed 0     Stopped 3     Yield 100 % (first pass 100 %)     "
               "Loads 1     Units/hour -     Loading 0";
        QTest::newRow("a file problem is the station's, once")
            << StationTotals{0, 0, 0, 0, 1, 0, 0} << none << 5
            << "Confirmed 0     Failed 0     Stopped 0     Yield -     Loads 0     Units/hour -    "
               " "
               "Loading 0     Station problems 1";
        QTest::newRow("failing units loaded again are still one unit each")
            << StationTotals{4, 4, 0, 0, 0, 4, 12} << none << 5
            << "Confirmed 4     Failed 4     Stopped 0     Yield 50 % (first pass 50 %)     "
               "Loads 12     Units/hour -     Loading 0";
        // 5 of 8 units is 62.5 % and shows as 62; first pass, 4 of 8 is 50. Percentages are cut,
        // not rounded up.
        QTest::newRow("a unit confirmed on its second load: final and first-pass yield differ")
            << StationTotals{5, 3, 0, 0, 0, 4, 12} << none << 5
            << "Confirmed 5     Failed 3     Stopped 0     Yield 62 % (first pass 50 %)     "
               "Loads 12     Units/hour -     Loading 0";
        // 199 of 200 is 99.5 %, which rounding would turn into 100. For the rate, at minute 30 the
        // units of minutes 16 to 30 count: 15 in 15 minutes, or 60 an hour.
        QTest::newRow("one failure never reads 100 %")
            << StationTotals{199, 1, 0, 0, 0, 199, 200} << steady << 30
            << "Confirmed 199     Failed 1     Stopped 0     Yield 99 % (first pass 99 %)     "
               "Loads 200     Units/hour 60 (last 15 min)     Loading 0";
        // Nine units are one short of the ten a rate needs, so a dash stands in its place.
        QTest::newRow("fewer than 10 units: no rate")
            << StationTotals{9, 0, 0, 0, 0, 9, 9} << steady.mid(0, 9) << 30
            << "Confirmed 9     Failed 0     Stopped 0     Yield 100 % (first pass 100 %)     "
               "Loads 9     Units/hour -     Loading 0";
        // At minute 60 the last 15 minutes hold the units of minutes 50, 55 and 60. Three in a
        // quarter of an hour are 12 an hour; the unit at minute 45 falls just outside, and the
        // burst long before.
        QTest::newRow("a fast first minute does not make the rate")
            << StationTotals{51, 0, 0, 0, 0, 51, 51} << burstThenSlow << 60
            << "Confirmed 51     Failed 0     Stopped 0     Yield 100 % (first pass 100 %)     "
               "Loads 51     Units/hour 12 (last 15 min)     Loading 0";
        // After 12 minutes the span is the 12 minutes since the start: 12 units in it are 60 an
        // hour, and the text names the shorter span.
        QTest::newRow("the span is shown while shorter than 15 minutes")
            << StationTotals{12, 0, 0, 0, 0, 12, 12} << steady.mid(0, 12) << 12
            << "Confirmed 12     Failed 0     Stopped 0     Yield 100 % (first pass 100 %)     "
               "Loads 12     Units/hour 60 (last 12 min)     Loading 0";
    }
    void totals() {
        QFETCH(StationTotals, totals);
        QFETCH(QList<int>, doneAtMinute);
        QFETCH(int, nowMinute);
        QList<qint64> doneAtMs;
        for (const int m : doneAtMinute) {
            // The rows are written in minutes for easy reading, while the rate is computed from
            // milliseconds. The 0 passed below is the start of the run on the same scale.
            doneAtMs << qint64(m) * 60000;
        }
        QTEST(stationSummary(totals, unitsPerHour(doneAtMs, 0, qint64(nowMinute) * 60000)), "text");
    }

    // Tile text is broken and ended between words, never inside one.
    void wordsAreNeverCut_data() {
        QTest::addColumn<QString>("text");
        // The width is given as a text and measured at run time, so the rows hold whatever font
        // the machine has.
        QTest::addColumn<QString>("width"); // as wide as this text
        QTest::addColumn<int>("maxLines");
        QTest::addColumn<QStringList>("lines");
        const QString unplug = QStringLiteral("done - unplug the unit");
        QTest::newRow("fits") << unplug << unplug << 1 << QStringList{unplug};
        // There would be room for "done - unplug th" and the ellipsis, but "th" is a piece of a
        // word. The line ends after "unplug" instead.
        QTest::newRow("one line: ends after a whole word")
            << unplug << QStringLiteral("done - unplug th\u2026") << 1
            << QStringList{QStringLiteral("done - unplug\u2026")};
        QTest::newRow("two lines: broken between words")
            << unplug << QStringLiteral("done - unplug") << 2
            << QStringList{QStringLiteral("done - unplug"), QStringLiteral("the unit")};
        QTest::newRow("banner: the device's own words kept whole")
            << QStringLiteral("TQX520 boot monitor 3.2") << QStringLiteral("TQX520 boot moni") << 1
            << QStringList{QStringLiteral("TQX520 boot\u2026")};
        // How many letters fit depends on the font, so the expected text is computed with Qt's own
        // elision at the same width.
        QTest::newRow("one word wider than the line is the only one cut")
            << QStringLiteral("Supercalifragilistic") << QStringLiteral("Supercali") << 1
            << QStringList{QFontMetrics(QFont()).elidedText(
                   QStringLiteral("Supercalifragilistic\u2026"), Qt::ElideRight,
                   QFontMetrics(QFont()).horizontalAdvance(QStringLiteral("Supercali")))};
        // "sendi" would fit but could be misread as another word. When the first of several words
        // does not fit, only the ellipsis is left.
        QTest::newRow("a first word too wide is not cut into another word")
            << QStringLiteral("sending the file") << QStringLiteral("sendi") << 1
            << QStringList{QStringLiteral("\u2026")};
        // The first line holds its words whole. The rule for a word that is too wide then applies
        // to the second line alone.
        QTest::newRow("nor on a later line")
            << QStringLiteral("no answer: unreachableness") << QStringLiteral("no answer:") << 2
            << QStringList{QStringLiteral("no answer:"), QStringLiteral("\u2026")};
    }
    void wordsAreNeverCut() {
        QFETCH(QString, text);
        QFETCH(QString, width);
        QFETCH(int, maxLines);
        // The same default font as in the computed row above; with another one the expected and
        // the actual cut could differ.
        const QFontMetrics metrics{QFont()};
        QTEST(fitWords(text, metrics, metrics.horizontalAdvance(width), maxLines), "lines");
    }

    // A failure calls the operator: its tile flashes until Space or a click says it was seen,
    // with a sound of its own; a confirmed unit does not flash and sounds otherwise.
    void failureCallsTheOperator() {
        SimProcess failing;
        SimProcess good;
        const QString failingDevice =
            failing.start({"--rate", "115200", "--error-after", "100", "--sessions", "0"});
        const QString goodDevice = good.start({"--rate", "115200", "--sessions", "0"});
        QVERIFY(!failingDevice.isEmpty() && !goodDevice.isEmpty());
        Station station(configFor({SlotConfig{"Bench A", failingDevice, std::nullopt, false},
                                   SlotConfig{"Bench B", goodDevice, std::nullopt, false}}),
                        QStringLiteral(TQX_CLI_PATH));
        StationWindow window(station);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        window.loadAllButton()->click();
        QTRY_VERIFY_WITH_TIMEOUT(!station.anyLoading(), 40000);
        QVERIFY(station.slot(0).callsOperator);
        QVERIFY(!station.slot(1).callsOperator);
        // One request for each verdict: the failure may not also play the confirmed sound, nor one
        // load ask twice. Requests are counted, so no audio device has to be heard.
        QCOMPARE(window.sound().requested(OperatorSound::Kind::Failure), 1);
        QCOMPARE(window.sound().requested(OperatorSound::Kind::Confirmed), 1);

        SlotGridView* view = window.slotView();
        // Takes a picture of one tile in the given phase of the flashing, so that the two phases
        // can be compared pixel by pixel.
        const auto pictureAt = [&](int row, bool on) {
            // On failure QTRY_COMPARE does a plain return, which would not compile in a lambda
            // that returns an image. The inner lambda returns nothing and gives the macro a place
            // to return from.
            [&] { QTRY_COMPARE(window.model()->flashOn(), on); }();
            // repaint() paints at once, where update() would only ask for it, so the picture
            // belongs to the phase just waited for.
            view->viewport()->repaint();
            return view->viewport()->grab(view->visualRect(window.model()->index(row))).toImage();
        };
        // Each call waits for its own phase, so it does not matter which of the two the compiler
        // evaluates first.
        QVERIFY(pictureAt(0, true) != pictureAt(0, false));
        QCOMPARE(pictureAt(1, true), pictureAt(1, false));

        window.selectSlot(0);
        view->setFocus();
        QTest::keyClick(view, Qt::Key_Space);
        QVERIFY(!station.slot(0).callsOperator);
        // The failed tile still looks failed but is now the same in both phases: acknowledging
        // ends the flashing, not the verdict.
        QCOMPARE(pictureAt(0, true), pictureAt(0, false));

        // The next failure calls again; a click on its tile acknowledges it.
        window.loadFailedButton()->click();
        QTRY_VERIFY_WITH_TIMEOUT(!station.anyLoading(), 40000);
        QVERIFY(station.slot(0).callsOperator);
        // The selection is moved to the other tile first, so the click has to do its work on a
        // tile that is not the current one.
        window.selectSlot(1);
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {},
                          view->visualRect(window.model()->index(0)).center());
        QVERIFY(!station.slot(0).callsOperator);
    }

    // The widget with the keyboard focus is ringed two pixels wide in the highlight colour.
    void focusRing_data() {
        QTest::addColumn<QString>("widget");
        QTest::newRow("button") << "button";
        QTest::newRow("text field") << "field";
    }
    void focusRing() {
        QFETCH(QString, widget);
        // Declared before the window, so it goes after the widgets that use it; setStyle() does
        // not take ownership.
        FocusRingStyle style(QStyleFactory::create(QStringLiteral("Fusion")));
        QWidget window;
        auto* layout = new QHBoxLayout(&window);
        // The cast gives both branches of the conditional a common type, since a QPushButton
        // pointer and a QLineEdit pointer do not convert to each other.
        QWidget* focused = widget == "button" ? static_cast<QWidget*>(new QPushButton("Load all"))
                                              : new QLineEdit(QStringLiteral("fw.s19"));
        QWidget* other = widget == "button" ? static_cast<QWidget*>(new QPushButton("Stop"))
                                            : new QLineEdit(QStringLiteral("fw.s19"));
        for (QWidget* w : {focused, other}) {
            w->setStyle(&style);
            w->setFocusPolicy(Qt::StrongFocus);
            layout->addWidget(w);
        }
        window.show();
        // Keyboard focus is given only in an active window, so being exposed would not be enough
        // here.
        QVERIFY(QTest::qWaitForWindowActive(&window));
        focused->setFocus();
        QTRY_VERIFY(focused->hasFocus());
        // Read from the Active colour group, as the window is active; the inactive group may have
        // another highlight colour.
        const QColor ring = focused->palette().color(QPalette::Active, QPalette::Highlight);
        // Counts the ring-coloured pixels from the left edge inwards at half the height. The count
        // ends at the first other colour and at the middle at the latest, so a widget filled with
        // that colour cannot run it past the image.
        const auto ringWidth = [&ring](QWidget* w) {
            const QImage image = w->grab().toImage();
            int width = 0;
            while (width < image.width() / 2 &&
                   image.pixelColor(width, image.height() / 2) == ring) {
                ++width;
            }
            return width;
        };
        QVERIFY(ringWidth(focused) >= FocusRingStyle::kWidth);
        // The second widget of the same kind shows that the ring comes from the focus and not from
        // how such a widget looks anyway.
        QCOMPARE(ringWidth(other), 0);
    }

    // Locked=true keeps the firmware and the slots as the slots file has them; --setup lifts
    // that for one run, and the file keeps saying Locked.
    void lock_data() {
        QTest::addColumn<bool>("locked");
        QTest::addColumn<bool>("setup");
        QTest::addColumn<bool>("changeable");
        QTest::newRow("unlocked") << false << false << true;
        QTest::newRow("locked") << true << false << false;
        QTest::newRow("locked, started with --setup") << true << true << true;
    }
    void lock() {
        QFETCH(bool, locked);
        QFETCH(bool, setup);
        QFETCH(bool, changeable);
        // Two absent slots are enough, since nothing is loaded. There must be one to remove and
        // one to be left.
        StationConfig config = configFor(absentSlots(2));
        config.locked = locked;
        config.setup = setup;
        config.dark = true;
        Station station(config, QStringLiteral(TQX_CLI_PATH));
        StationWindow window(station);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QCOMPARE(!window.firmwareField()->isReadOnly(), changeable);
        QCOMPARE(window.addButton()->isEnabled(), changeable);
        QCOMPARE(window.removeButton()->isEnabled(), changeable);
        QCOMPARE(window.firmwareSummary()->text().endsWith("(locked)"), !changeable);
        window.selectSlot(0);
        // click() on a disabled button does nothing, so a locked station keeps both slots. No
        // question comes up either way, as nothing is loading.
        window.removeButton()->click();
        QCOMPARE(station.slotCount(), changeable ? 1 : 2);

        StationConfig read;
        // The text is made from a configuration that may have setup set. Locked and dark must come
        // back as they were, while setup must not be in the file, or one run's exception would
        // become lasting.
        QVERIFY(parseSlotsText(slotsFileText(config), "station.ini", read).error.isEmpty());
        QCOMPARE(read.locked, locked);
        QVERIFY(read.dark);
        QVERIFY(!read.setup);
    }

    // A locked station unlocks from the window only through a question that says what changes
    // and defaults to No; the slots file stays as it is.
    void unlockFromTheWindow_data() {
        // The buttons are passed as int, which needs no metatype of its own, and are turned back
        // into the enum when pressed.
        QTest::addColumn<int>("answer");
        QTest::addColumn<bool>("changeable");
        QTest::newRow("no") << int(QMessageBox::No) << false;
        QTest::newRow("yes") << int(QMessageBox::Yes) << true;
    }
    void unlockFromTheWindow() {
        QFETCH(int, answer);
        QFETCH(bool, changeable);
        const QString slotsFile = dir_.filePath(QStringLiteral("unlock.ini"));
        StationConfig config = configFor(absentSlots(2));
        config.locked = true;
        config.slotsFile = slotsFile;
        // The file is written before the window opens, so the comparison at the end would show a
        // change made by unlocking.
        QVERIFY(writeSlotsFile(slotsFile, config).isEmpty());
        Station station(config, QStringLiteral(TQX_CLI_PATH));
        StationWindow window(station);
        window.show();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        QVERIFY(window.unlockButton()->isVisible());
        QVERIFY(window.firmwareField()->isReadOnly());

        QString question;
        QString byDefault;
        QStringList clashes;
        // The timer this returns is not kept, because a box is certain to be expected here. If
        // none came, the wait for the question below would fail.
        whileBoxOpen([&](QMessageBox* box) {
            question = box->text();
            // The text of the default button is copied while the box is open. A box without a
            // default gives an empty text, which fails the comparison below instead of crashing.
            byDefault = box->defaultButton() != nullptr ? box->defaultButton()->text() : QString();
            clashes = keysMeaningOtherThings(window, *box);
            box->button(QMessageBox::StandardButton(answer))->click();
            return true;
        });
        QTest::keyClick(&window, Qt::Key_C, Qt::AltModifier);
        // The key press takes effect a moment later, from the event loop. The box then runs its
        // own loop nested in this wait, so when the condition is looked at again the answer has
        // already been dealt with.
        QTRY_VERIFY(!question.isEmpty());
        QVERIFY2(question.contains("Until the station is closed") &&
                     question.contains("keeps Locked=true"),
                 qPrintable(question));
        // The ampersand marks the Alt key and is part of the text. Enter pressed by mistake thus
        // leaves the station locked.
        QCOMPARE(byDefault, QStringLiteral("&No, keep locked"));
        QCOMPARE(clashes, QStringList());

        QCOMPARE(!window.firmwareField()->isReadOnly(), changeable);
        QCOMPARE(window.addButton()->isEnabled(), changeable);
        QCOMPARE(window.removeButton()->isEnabled(), changeable);
        // The unlock button is shown only while there is something to unlock, so it goes after Yes
        // and stays after No.
        QCOMPARE(window.unlockButton()->isVisible(), !changeable);
        QCOMPARE(window.firmwareSummary()->text().endsWith("(locked)"), !changeable);
        QCOMPARE(window.firmwareSummary()->toolTip().contains("Locked=true"), !changeable);
        window.selectSlot(0);
        // Tries the lock in use and not just the look of the buttons: with "yes" one of the two
        // slots goes, with "no" both remain.
        window.removeButton()->click();
        QCOMPARE(station.slotCount(), changeable ? 1 : 2);
        // Unlocked or not, the file stays as the engineer locked it.
        QFile file(slotsFile);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // Compared byte for byte with the text of the unchanged configuration, in which locked is
        // still true.
        QCOMPARE(file.readAll(), slotsFileText(config));
    }

    // Unlocked, the firmware field changes nothing until Enter, and a file is checked before
    // it is used.
    void firmwareFieldAppliesOnEnter() {
        const QString other = dir_.filePath(QStringLiteral("other.s19"));
        QVERIFY(writeFile(other, sRecords(20)));
        Station station(configFor(absentSlots(1)), QStringLiteral(TQX_CLI_PATH));
        StationWindow window(station);
        window.show();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        QLineEdit* field = window.firmwareField();
        // 1500 data lines of 16 bytes are 24000 bytes; the file's closing line makes 1501. The
        // summary is there as soon as the window is, without any key.
        QCOMPARE(window.firmwareSummary()->text(),
                 QStringLiteral("Checked: 1501 lines, 24000 bytes of data"));

        // A Tab into the field selects its text; one stray key replaces it.
        field->setFocus();
        // Stands in for the Tab: with everything selected, the next key replaces the whole path.
        field->selectAll();
        QTest::keyClicks(field, "x");
        QCOMPARE(field->text(), QStringLiteral("x"));
        QCOMPARE(station.config().firmware, firmware_);
        // Taking the focus away without Enter puts the path in use back into the field, so the
        // window never shows a file that is not the one being loaded.
        window.slotView()->setFocus();
        QCOMPARE(field->text(), firmware_);

        // A file with a problem is not used.
        field->setFocus();
        field->setText(dir_.filePath(QStringLiteral("missing.s19")));
        QTest::keyClick(field, Qt::Key_Return);
        // Enter was pressed, but the file is missing, so the station keeps the previous one and
        // the summary gives the reason.
        QCOMPARE(station.config().firmware, firmware_);
        QVERIFY2(window.firmwareSummary()->text().startsWith("Not used: "),
                 qPrintable(window.firmwareSummary()->text()));

        field->setText(other);
        QTest::keyClick(field, Qt::Key_Return);
        QCOMPARE(station.config().firmware, other);
        // 20 lines of 16 bytes are 320 bytes, and the closing line makes 21. The summary now
        // describes the new file.
        QCOMPARE(window.firmwareSummary()->text(),
                 QStringLiteral("Checked: 21 lines, 320 bytes of data"));
    }

    // Real loads: the slots follow them, the unit's words come from the loader's result, and
    // each slot's output shows under its name.
    void slotsFollowTheLoads() {
        SimProcess good;
        SimProcess silent;
        const QString goodDevice = good.start({"--rate", "115200", "--sessions", "0"});
        // This simulator prints its banner but does not react to the load, so the loader runs into
        // its time-out. That gives a failure with no words from the unit.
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
        // The first slot is selected from the start, so the pane has something to show before
        // anyone clicks.
        QCOMPARE(window.currentSlot(), 0);

        window.loadAllButton()->click();
        // The tile says Loading right after the click, before the loader has reported any
        // progress.
        QVERIFY(shown(window, 0).startsWith("Bench A: Loading"));
        QTRY_VERIFY_WITH_TIMEOUT(station.slot(0).percent > 0, 20000);
        // Two and not three: Bench C has no device, so Load all leaves it out.
        QTRY_VERIFY(window.summary()->text().endsWith("Loading 2"));

        QTRY_COMPARE_WITH_TIMEOUT(
            shown(window, 0), QStringLiteral("Bench A: Confirmed, done - unplug the unit"), 30000);
        // Bench B fails by time-out, and the text is the advice for that outcome with "no answer"
        // at its end.
        QTRY_COMPARE_WITH_TIMEOUT(
            shown(window, 1),
            QStringLiteral("Bench B: Failed, Re-seat the unit and its cable, load again: no "
                           "answer"),
            30000);
        // One of two units is 50 %, for the first pass as well, since no unit was loaded twice.
        // The absent slot counts as neither, and two units are too few for a rate.
        QTRY_VERIFY(window.summary()->text().startsWith(
            "Confirmed 1     Failed 1     Stopped 0     Yield 50 % (first pass 50 %)     Loads 2"
            "     Units/hour -"));
        // The unit's own words, from the loader's result, on the slot.
        QCOMPARE(station.slot(0).deviceText,
                 QStringLiteral("TQX520 boot monitor 3.2\\x0d\\x0areboot."));
        QVERIFY(shown(window, 0, Qt::ToolTipRole)
                    .contains("The unit said: TQX520 boot monitor 3.2\n    reboot.\n"));
        // The headline is the first line of the unit's text, ending before the spelled-out line
        // end.
        QCOMPARE(deviceTextHeadline(station.slot(1).deviceText),
                 QStringLiteral("TQX520 boot monitor 3.2"));

        // The pane shows the selected slot's output under its name.
        QVERIFY(window.paneTitle()->text().contains("Bench A"));
        // Compares pointers: the view shows the slot's own screen object, so later output appears
        // without copying.
        QCOMPARE(window.outputView()->screen(), window.screenFor(0));
        QVERIFY2(screenText(window.screenFor(0)).contains("file transfer..."),
                 qPrintable(screenText(window.screenFor(0))));
        // The silent unit never got as far as the transfer, so these words on its screen would
        // mean that output had gone to the wrong slot.
        QVERIFY(!screenText(window.screenFor(1)).contains("file transfer..."));
        QVERIFY(screenText(window.screenFor(1)).contains("TQX520 boot monitor 3.2"));
        window.selectSlot(1);
        QVERIFY(window.paneTitle()->text().contains("Bench B"));
        QCOMPARE(window.outputView()->screen(), window.screenFor(1));

        // As wide as the window, once the pane has been laid out.
        QTRY_VERIFY(window.outputView()->width() > window.width() / 2);
        // Measured only after the pane has its real width. A value taken before the layout ran
        // would make the expected + 200 meaningless.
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
        // No slot has been loaded, so there is no trace yet and the button falls back to the
        // folder.
        window.openTraceButton()->click();
        QCOMPARE(urls_.opened, QList<QUrl>{folder}); // nothing loaded yet

        window.loadAllButton()->click();
        QTRY_COMPARE_WITH_TIMEOUT(station.slot(0).state, SlotState::Failed, 30000);
        // The unit's own words, from its output, on the tile and in the pane's heading.
        QTRY_COMPARE(shown(window, 0),
                     QStringLiteral("Bench A: Failed, Set it aside: unit refused (error 42)"));
        QTRY_VERIFY2(window.paneTitle()->text().contains(
                         "failed: Error sending file. Set it aside: unit refused (error 42)"),
                     qPrintable(window.paneTitle()->text()));
        // Read after the load has failed, since the path belongs to that load. The next line makes
        // sure there is a file behind it.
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
        // Three actions and three requests: Enter, the double-click and the button. The single
        // click before the double-click must not open anything, or there would be a fourth.
        QCOMPARE(urls_.opened, (QList<QUrl>{trace, trace, trace}));

        urls_.opened.clear();
        window.selectSlot(1);
        // Key_Enter is the key on the number pad and Key_Return the one on the main block; between
        // them the two halves of this test cover both.
        QTest::keyClick(window.slotView(), Qt::Key_Enter);
        QCOMPARE(urls_.opened, QList<QUrl>{folder});
    }

    // SerialSource=scan: a slot waits for its unit's serial; a scanner's burst of keys and
    // Enter gives it to the selected slot, and its record says it was scanned. A key typed by
    // hand still does what it did, and the next unit needs a scan of its own.
    void scannedSerialIntoAWaitingSlot() {
        SimProcess sim;
        const QString device = sim.start({"--sessions", "0"});
        QVERIFY(!device.isEmpty());
        StationConfig config = configFor({SlotConfig{"Bench A", device, std::nullopt, false}});
        // A log of its own, because the record count below has to be exactly 1 and the shared log
        // holds loads from other tests.
        config.logPath = dir_.filePath(QStringLiteral("scanned.jsonl"));
        config.serialSource = SerialSource::Scan;
        Station station(config, QStringLiteral(TQX_CLI_PATH));
        StationWindow window(station);
        window.show();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        QCOMPARE(shown(window, 0),
                 QStringLiteral("Bench A: Scan serial, scan the unit's label to load it"));

        window.loadAllButton()->click();
        // The unit is present and idle, yet Load all passes it over. Without a serial its record
        // could not say which unit was loaded.
        QVERIFY(!station.isLoading(0));
        QVERIFY2(window.notice()->text().contains("1 slot not started: it waits for its unit's "
                                                  "serial"),
                 qPrintable(window.notice()->text()));

        // Typed into the firmware field, the same keys are the field's.
        window.firmwareField()->setFocus();
        QTest::keyClicks(window.firmwareField(), "TQX");
        QTest::keyClick(window.firmwareField(), Qt::Key_Return);
        // The slot still waits: keys and Enter that go to a text field are not taken for a scan,
        // however fast they come.
        QVERIFY(station.slot(0).needsScan);
        // Puts the path in use back, so the letters typed above do not stay in the field for the
        // rest of the test.
        window.firmwareField()->setText(station.config().firmware);

        window.slotView()->setFocus();
        // keyClicks sends the characters with no pause, which is how a scanner that acts as a
        // keyboard delivers a label. The Return that follows ends the scan.
        QTest::keyClicks(window.slotView(), "TQX-000301");
        QTest::keyClick(window.slotView(), Qt::Key_Return);
        // The serial is only held ready for now; scanning does not start the load. Load all below
        // does, and the serial then becomes the unit's.
        QCOMPARE(station.slot(0).scannedSerial, QStringLiteral("TQX-000301"));
        QCOMPARE(window.notice()->text(),
                 QStringLiteral("Scanned TQX-000301 for slot \"Bench A\"."));
        QCOMPARE(window.slotView()->currentIndex().row(), 0); // the keys did not search the tiles

        window.loadAllButton()->click();
        QVERIFY(station.isLoading(0));
        QCOMPARE(station.slot(0).unitSerial, QStringLiteral("TQX-000301"));
        QTRY_COMPARE_WITH_TIMEOUT(station.slot(0).state, SlotState::Confirmed, 30000);
        const QList<QJsonObject> records = logRecords(config.logPath);
        QCOMPARE(records.size(), 1);
        // The whole object is compared, so a further field or another source than "scan" would
        // fail as well.
        QCOMPARE(records.constFirst().value("unit"),
                 QJsonValue(QJsonObject{{"serial", "TQX-000301"}, {"serial_source", "scan"}}));
        QVERIFY(shown(window, 0, Qt::ToolTipRole).contains("Unit S/N TQX-000301 (scanned)"));
        // The serial was good for one load. The slot asks for a scan again, so the next unit
        // cannot be recorded under this one's number.
        QVERIFY(station.slot(0).needsScan);

        // By hand: R is the tile's key again (here refused for want of a scan), and Enter
        // alone opens the trace.
        urls_.opened.clear();
        // Makes sure that the old refusal is no longer shown; otherwise the wait after R could be
        // met by a notice from earlier.
        QVERIFY2(!window.notice()->text().contains("waits for its unit's serial"),
                 qPrintable(window.notice()->text()));
        QTest::keyClick(window.slotView(), Qt::Key_R);
        QTRY_COMPARE(window.notice()->text(),
                     QStringLiteral("Slot \"Bench A\" waits for its unit's serial: scan it, then "
                                    "load."));
        QVERIFY(!station.isLoading(0));
        // With no characters before it, Return is the tile's own key and opens the trace, as it
        // does at a station without scanning.
        QTest::keyClick(window.slotView(), Qt::Key_Return);
        QCOMPARE(urls_.opened, QList<QUrl>{QUrl::fromLocalFile(station.slot(0).trace)});
        // Too short to be a scan: a person's keys.
        QTest::keyClicks(window.slotView(), "ab");
        QTest::keyClick(window.slotView(), Qt::Key_Return);
        // Still empty: the two letters were not taken as a serial, and the one scanned earlier has
        // been used up.
        QCOMPARE(station.slot(0).scannedSerial, QString());
    }

    // Stop all and Remove slot ask first while loads run; No (the default) changes nothing.
    void safetyQuestions_data() {
        QTest::addColumn<QString>("action");
        QTest::addColumn<bool>("loading");
        QTest::addColumn<int>("answer");
        // Tells whether a box has to come at all. Without it, a row whose question was wrongly
        // left out could pass when its end state happened to fit.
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
        // Slot B has no load of its own, but a question comes all the same while another slot
        // loads. Bench A must go on undisturbed.
        QTest::newRow("remove an idle slot while another loads")
            << "remove other" << true << int(QMessageBox::Yes) << true << QStringList{"Bench A"}
            << true;
        // The answer in this row is never used. It is No, so that a box coming up against
        // expectation would also keep the slot.
        QTest::newRow("nothing loading: remove without a question")
            << "remove" << false << int(QMessageBox::No) << false << QStringList{"Bench B"}
            << false;
    }
    void safetyQuestions() {
        QFETCH(QString, action);
        QFETCH(bool, loading);
        QFETCH(int, answer);
        SimProcess slow;
        // The slow rate keeps the load running during the questions. S-records write each byte as
        // two characters, so 24000 bytes are at least 48000; at 9600 bit/s and ten bits a
        // character that takes 50 s.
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
            // Waits for real progress, so that the question meets a transfer under way and not a
            // loader still starting.
            QTRY_VERIFY_WITH_TIMEOUT(station.slot(0).percent > 0, 20000);
        }
        window.selectSlot(action == "remove other" ? 1 : 0);

        bool asked = false;
        // Armed before the click, because the click does not return until the box has been closed.
        QPointer<QTimer> answering = answerNextBox(QMessageBox::StandardButton(answer), &asked);
        (action == "stop all" ? window.stopAllButton() : window.removeButton())->click();
        // Left running, the timer would press a button in the next test's box. Once it has deleted
        // itself the QPointer is null, and deleting null does nothing.
        delete answering.data(); // still there when no question came
        QTEST(asked, "asked");

        QFETCH(bool, firstStillLoading);
        // Only where the load is expected to end. In the other rows this wait would run to its
        // limit, as the load goes on.
        if (!firstStillLoading && loading) {
            QTRY_VERIFY_WITH_TIMEOUT(!station.anyLoading(), 15000);
        }
        QFETCH(QStringList, slotsAfter);
        // A loading slot is removed only after its loader has stopped, so the count may drop some
        // time after the answer.
        QTRY_COMPARE(station.slotCount(), int(slotsAfter.size()));
        QStringList names;
        for (int i = 0; i < station.slotCount(); ++i) {
            names << station.slot(i).config.name;
        }
        QCOMPARE(names, slotsAfter);
        // Index 0 is whatever slot is first by now: Bench B once Bench A has been removed,
        // otherwise Bench A.
        QCOMPARE(station.isLoading(0), firstStillLoading);
        QCOMPARE(window.model()->rowCount(), int(slotsAfter.size()));
    }

    // A question box runs an event loop in which slots come and go: the answer goes to the
    // slot it was asked about, found again by name, and the question follows its state.
    void removedWhileAsking() {
        SimProcess slowA;
        SimProcess slowB;
        const QString a = slowA.start({"--rate", "9600", "--sessions", "0"});
        const QString b = slowB.start({"--rate", "9600", "--sessions", "0"});
        QVERIFY(!a.isEmpty() && !b.isEmpty());
        Station station(configFor({SlotConfig{"Bench A", a, std::nullopt, false},
                                   SlotConfig{"Bench B", b, std::nullopt, false}}),
                        QStringLiteral(TQX_CLI_PATH));
        StationWindow window(station);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        window.loadAllButton()->click();
        // Both loads must be under way, since the test needs two slots that take a while to stop.
        QTRY_VERIFY_WITH_TIMEOUT(station.slot(0).percent > 0 && station.slot(1).percent > 0, 20000);

        // Bench A: stop and remove; it goes once its load has ended.
        window.selectSlot(0);
        bool asked = false;
        answerNextBox(QMessageBox::Yes, &asked);
        window.removeButton()->click();
        QVERIFY(asked);
        // Yes has asked the loader to stop, but the slot remains until the loader has ended. This
        // gap is what the second half of the test needs.
        QCOMPARE(station.slotCount(), 2);

        // Bench B is asked about while Bench A goes from under the box, shifting B's index.
        window.selectSlot(1);
        QStringList texts;
        QStringList clashes;
        bool answered = false;
        // Called every 20 ms with the box about Bench B. It notes the text and lets the box stand
        // until Bench A has gone, then answers Yes.
        whileBoxOpen([&](QMessageBox* box) {
            texts << box->text();
            clashes << keysMeaningOtherThings(window, *box);
            // Still two slots, so Bench A has not gone yet and it is too early to answer.
            if (station.slotCount() != 1) {
                return false;
            }
            box->button(QMessageBox::Yes)->click();
            answered = true;
            return true;
        });
        window.removeButton()->click();
        QVERIFY(answered);
        QVERIFY2(texts.constFirst().contains("\"Bench B\" is loading"), qPrintable(texts.first()));
        QCOMPARE(clashes, QStringList());
        // Bench B has moved from index 1 to 0. An answer applied to the old index would miss it;
        // it is still here because its own loader is just being stopped.
        QCOMPARE(station.slot(0).config.name, QStringLiteral("Bench B"));
        QTRY_COMPARE_WITH_TIMEOUT(station.slotCount(), 0, 15000);
        QVERIFY(!station.anyLoading());
    }

    // One slot whose load ends under an open question: the box has to change its words, and Yes
    // has to act on the new state.
    void removeQuestionFollowsTheSlot() {
        SimProcess slow;
        const QString device = slow.start({"--rate", "9600", "--sessions", "0"});
        QVERIFY(!device.isEmpty());
        Station station(configFor({SlotConfig{"Bench A", device, std::nullopt, false}}),
                        QStringLiteral(TQX_CLI_PATH));
        StationWindow window(station);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        window.loadAllButton()->click();
        QTRY_VERIFY_WITH_TIMEOUT(station.slot(0).percent > 0, 20000);

        // The load ends while the question is open: the question becomes the idle slot's, and
        // Yes removes it at once.
        QString first;
        QString last;
        whileBoxOpen([&](QMessageBox* box) {
            // The first tick: the box still speaks of a loading slot. Its words are kept for the
            // check below, and the load is stopped from behind the box.
            if (first.isEmpty()) {
                first = box->text();
                station.stop(0);
            }
            last = box->text();
            // The loader needs a moment to end. Until then the box is left open, and each later
            // tick reads its text anew.
            if (station.anyLoading()) {
                return false;
            }
            box->button(QMessageBox::Yes)->click();
            return true;
        });
        window.removeButton()->click();
        QVERIFY2(first.contains("is loading"), qPrintable(first));
        QVERIFY2(last.startsWith("Remove slot \"Bench A\""), qPrintable(last));
        // Checked without a wait: the slot was idle when Yes was pressed, so there was no loader
        // to wait for before removing it.
        QCOMPARE(station.slotCount(), 0);
    }

    // Stop all and closing ask with the window's own keys.
    void questionKeysMeanWhatTheWindowsDo() {
        SimProcess slow;
        const QString device = slow.start({"--rate", "9600", "--sessions", "0"});
        QVERIFY(!device.isEmpty());
        Station station(configFor({SlotConfig{"Bench A", device, std::nullopt, false}}),
                        QStringLiteral(TQX_CLI_PATH));
        StationWindow window(station);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        window.loadAllButton()->click();
        QTRY_VERIFY_WITH_TIMEOUT(station.isLoading(0), 20000);
        QStringList clashes;
        int boxes = 0;
        // Used for two boxes, so it counts them. Without the count, a question that never came
        // would go unnoticed.
        const auto answerNo = [&](QMessageBox* box) {
            ++boxes;
            clashes << keysMeaningOtherThings(window, *box);
            box->button(QMessageBox::No)->click();
            return true;
        };
        // Each timer ends with the box it answered, so a new one is armed before the second
        // question.
        whileBoxOpen(answerNo);
        window.stopAllButton()->click();
        whileBoxOpen(answerNo);
        window.close();
        QCOMPARE(boxes, 2);
        QCOMPARE(clashes, QStringList());
        // Both questions were answered No, so the load must have survived them.
        QVERIFY(station.isLoading(0));
        // Ends the load before the window and the station go out of scope, so that no loader is
        // left running at the end.
        station.stopAll();
        QTRY_VERIFY_WITH_TIMEOUT(!station.anyLoading(), 15000);
    }

    // A log that cannot take records: told when the window opens, and no load starts; a record
    // lost during a run shows on its row and in the totals.
    void recordTroubleShows() {
        SimProcess sim;
        const QString device = sim.start({"--sessions", "0", "--rate", "115200"});
        QVERIFY(!device.isEmpty());
        // A folder of its own, because the log's path is turned into a folder here and the shared
        // log must not suffer from that.
        QTemporaryDir run;
        StationConfig config = configFor({SlotConfig{"Bench A", device, std::nullopt, false}});
        config.logPath = run.filePath(QStringLiteral("loads.jsonl"));
        // A folder where the log should be makes each write fail, even for root, whom file
        // permissions would not stop.
        QVERIFY(QDir().mkdir(config.logPath));
        {
            Station station(config, QStringLiteral(TQX_CLI_PATH));
            StationWindow window(station);
            bool told = false;
            // The warning comes up when the window is shown, so the answer has to be armed before
            // show().
            answerNextBox(QMessageBox::Ok, &told);
            window.show();
            QTRY_VERIFY(told);
            window.loadAllButton()->click();
            // Loading without being able to record it is refused, and the tile gives the reason
            // together with the path.
            QVERIFY(!station.isLoading(0));
            QTRY_COMPARE(shown(window, 0),
                         QStringLiteral("Bench A: Failed, not loaded: the load log %1 cannot be "
                                        "written (not a regular file)")
                             .arg(config.logPath));
        }

        // Frees the path, so that the second station finds nothing wrong when it starts. A new
        // station and window are used because the first pair has already met the trouble.
        QVERIFY(QDir().rmdir(config.logPath));
        Station station(config, QStringLiteral(TQX_CLI_PATH));
        StationWindow window(station);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        window.loadAllButton()->click();
        QTRY_VERIFY_WITH_TIMEOUT(station.slot(0).percent > 0, 20000);
        // The swap comes in the middle of the load: the start was allowed with a good log, and the
        // record at the end meets a folder. remove() succeeding also shows that the log file was
        // there by now.
        QVERIFY(QFile::remove(config.logPath));
        QVERIFY(QDir().mkdir(config.logPath));
        QTRY_VERIFY_WITH_TIMEOUT(!station.isLoading(0), 30000);
        // The unit did take its load, so the verdict stays Confirmed; what is missing is the
        // record.
        QTRY_COMPARE(shown(window, 0),
                     QStringLiteral("Bench A: Confirmed, NOT RECORDED: not a regular file"));
        // The tile's message goes with the slot's next load, while this warning keeps the count
        // for the whole window.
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
        // close() returns false after No. The window stays open and the load goes on.
        window.close();
        QVERIFY(asked);
        QVERIFY(window.isVisible());
        QVERIFY(station.isLoading(0));

        asked = false;
        // Set up before the second close, so the signal cannot be missed.
        QSignalSpy idle(&station, &Station::idle);
        answerNextBox(QMessageBox::Yes, &asked);
        window.close();
        QVERIFY(asked);
        // wait() looks for a signal that comes after it is called. That works because close()
        // returns while the loader is still stopping, and idle follows once it has ended.
        QVERIFY(idle.wait(15000));
        // The window closes by itself after the load has ended, with no second close() from the
        // test.
        QTRY_VERIFY(!window.isVisible());
        QCOMPARE(station.slot(0).state, SlotState::Stopped);

        // Nothing loading: it closes without a word.
        window.show();
        // No timer is armed here, so a question coming up would stay open and hold the test.
        QVERIFY(window.close());
    }

    // The arrow keys move between tiles and the pane follows; Alt+A turns Auto on and the
    // window shows it.
    void keyboardAndLayout_data() {
        QTest::addColumn<int>("slotCount");
        QTest::newRow("4 slots") << 4;
        QTest::newRow("16 slots") << 16;
    }
    void keyboardAndLayout() {
        QFETCH(int, slotCount);
        Station station(configFor(absentSlots(slotCount)), QStringLiteral(TQX_CLI_PATH));
        StationWindow window(station);
        // A fixed size, so that the number of columns does not depend on the window's default.
        window.resize(1100, 800);
        window.show();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        SlotGridView* view = window.slotView();
        QVERIFY(view->columns() > 1);
        const QRect first = view->visualRect(window.model()->index(0));
        const QRect second = view->visualRect(window.model()->index(1));
        // The second tile must be to the right of the first and in the same row, or the Right key
        // below would mean something else.
        QVERIFY(second.left() >= first.right() && second.top() == first.top());

        view->setFocus();
        QTest::keyClick(view, Qt::Key_Right);
        QCOMPARE(window.currentSlot(), 1);
        QVERIFY(window.paneTitle()->text().contains("Slot 2"));
        QVERIFY(window.paneTitle()->text().contains("(absent)"));
        QTest::keyClick(view, Qt::Key_Down);
        // Down keeps the column and adds one row. With 4 slots in 2 columns it goes from index 1
        // to 3, the last one; with 3 columns there would be no slot under index 1.
        QCOMPARE(window.currentSlot(), 1 + view->columns());

        // A mnemonic presses its button as a click would, a moment later.
        QTest::keyClick(&window, Qt::Key_A, Qt::AltModifier);
        QTRY_VERIFY(station.autoMode());
        QVERIFY(window.autoButton()->text().contains("ON"));
        QVERIFY(window.windowTitle().contains("Auto on"));
        // Auto changes the words of an empty slot: its missing device is now something to wait for
        // and no longer just absent.
        QCOMPARE(shown(window, 1),
                 QStringLiteral("Slot 2: Waiting for a unit, plug in the next unit"));
        QTest::keyClick(&window, Qt::Key_A, Qt::AltModifier);
        QTRY_VERIFY(!station.autoMode());
        QVERIFY(!window.windowTitle().contains("Auto"));
    }

    // Every slot shows without scrolling on the screens a bench has, the tiles filling the
    // view, and no state's words are cut or shrunk past reading.
    void tilesFitTheScreen_data() {
        // Two screens and five slot counts give ten rows, from a single tile to 64 on the smaller
        // screen.
        QTest::addColumn<QSize>("screen");
        QTest::addColumn<int>("slotCount");
        for (const QSize screen : {QSize(1366, 768), QSize(1920, 1080)}) {
            for (const int count : {1, 4, 16, 48, 64}) {
                QTest::addRow("%dx%d, %d slots", screen.width(), screen.height(), count)
                    << screen << count;
            }
        }
    }
    void tilesFitTheScreen() {
        QFETCH(QSize, screen);
        QFETCH(int, slotCount);
        Station station(configFor(absentSlots(slotCount)), QStringLiteral(TQX_CLI_PATH));
        StationWindow window(station);
        // An earlier window may have stored the pane as folded. Opened here, it takes its share of
        // the height, which is the harder case for the tiles.
        window.setOutputFolded(false);
        window.resize(screen);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        SlotGridView* view = window.slotView();
        const QRect room = view->viewport()->rect();
        // Waits until the layout has reached the last tile; the sizes read below would otherwise
        // belong to an unfinished layout.
        QTRY_VERIFY(view->visualRect(window.model()->index(slotCount - 1)).isValid());
        QVERIFY(!view->verticalScrollBar()->isVisible());
        // The headlines a tile can show, with the widest percentage for Loading. Each is measured
        // in each tile, whatever state the slot is in.
        const QStringList stateWords{
            "Waiting for a unit", "Device absent", "Loading 100 %", "Confirmed",
            "Unit found",         "Stopped",       "Failed",        "Ready",
            "Scan serial"};
        qint64 covered = 0;
        for (int i = 0; i < slotCount; ++i) {
            const QRect tile = view->visualRect(window.model()->index(i));
            QVERIFY2(room.contains(tile), qPrintable(QStringLiteral("slot %1 at %2,%3 %4x%5")
                                                         .arg(i + 1)
                                                         .arg(tile.x())
                                                         .arg(tile.y())
                                                         .arg(tile.width())
                                                         .arg(tile.height())));
            // Widened to 64 bits before multiplying, so that adding up the areas cannot overflow
            // an int.
            covered += qint64(tile.width()) * tile.height();
            for (const QString& words : stateWords) {
                // Gives the place and the font chosen for these words in this tile. The checks
                // after it ask that the words lie inside, fit the width and are not smaller than
                // the smallest size allowed.
                const auto state = SlotTileDelegate::stateWordsIn(tile, view->font(), words);
                QVERIFY(tile.contains(state.rect));
                QVERIFY2(QFontMetrics(state.font).horizontalAdvance(words) <= state.rect.width(),
                         qPrintable(words));
                QVERIFY(state.font.pixelSize() >= SlotTileDelegate::kSmallestStatePixels);
            }
        }
        // The unit's serial shows whole or not at all, even while a load's time takes room
        // beside the name; and at up to 48 slots it shows.
        const QRect cell(QPoint(), view->visualRect(window.model()->index(0)).size());
        QImage image(cell.size(), QImage::Format_ARGB32);
        for (const SlotState state : {SlotState::Loading, SlotState::Confirmed}) {
            SlotStatus unit;
            unit.config.name = QStringLiteral("Slot %1").arg(slotCount);
            unit.present = true;
            unit.state = state;
            unit.unitSerial = QStringLiteral("TQX-000123");
            unit.deviceText = QStringLiteral("TQX520 boot monitor 3.2");
            QPainter painter(&image);
            // paintSlot returns the serial as it was drawn, so the test can compare text instead
            // of looking at pixels. The image is only there to be painted on.
            const QString serial = SlotTileDelegate::paintSlot(
                painter, cell, view->font(), view->palette(), unit, 0, false, false);
            // With the label, without it, or left out, but never shortened: a cut serial would
            // look like another unit's. Leaving it out is accepted only in the rows with 64 slots.
            QVERIFY2(serial == u"S/N TQX-000123" || serial == u"TQX-000123" ||
                         (serial.isEmpty() && slotCount > 48),
                     qPrintable(QStringLiteral("\"%1\" in %2x%3")
                                    .arg(serial)
                                    .arg(cell.width())
                                    .arg(cell.height())));
        }
        // Grown to fill: no half-empty grid.
        QVERIFY2(covered * 10 >= qint64(room.width()) * room.height() * 6,
                 qPrintable(QString::number(double(covered) / (room.width() * room.height()))));
    }

    // The output pane folds away with its button (Alt+U), the tiles take its room, and the
    // next window opens folded too.
    void outputPaneFolds() {
        Station station(configFor(absentSlots(48)), QStringLiteral(TQX_CLI_PATH));
        // Outside the block, because the lambda inside the retry macro and the closing check both
        // need the height with the pane open.
        int openHeight = 0;
        {
            StationWindow window(station);
            // The starting state is set by hand, since the stored one depends on which tests ran
            // before.
            window.setOutputFolded(false);
            window.resize(1366, 768);
            window.show();
            QVERIFY(QTest::qWaitForWindowActive(&window));
            QVERIFY(window.outputView()->isVisible());
            openHeight = window.slotView()->visualRect(window.model()->index(0)).height();
            QTest::keyClick(&window, Qt::Key_U, Qt::AltModifier);
            QTRY_VERIFY(window.outputFolded());
            QVERIFY(!window.outputView()->isVisible());
            // Wait for the new layout: the tiles grow into the pane's room only after it has been
            // hidden.
            QTRY_VERIFY(window.slotView()->visualRect(window.model()->index(0)).height() >
                        openHeight);
        }
        // The first window has been destroyed by now, so the folded state can reach this one only
        // through the stored settings.
        StationWindow again(station);
        QVERIFY(again.outputFolded());
        again.foldOutputButton()->click();
        QVERIFY(!again.outputFolded());
        // The window before it is still alive here. The state must therefore be stored when the
        // button is pressed, not when a window closes.
        StationWindow third(station);
        QVERIFY(!third.outputFolded());
    }

    // Progress from many slots reaches the view as one redraw per slot per tick, not one per
    // event.
    void redrawsAreGathered() {
        Station station(configFor(absentSlots(3)), QStringLiteral(TQX_CLI_PATH));
        StationWindow window(station);
        QSignalSpy refreshed(window.model(), &SlotListModel::refreshed);
        // Starting just after a tick leaves nearly a whole interval for the loop below, so that no
        // tick falls into it.
        QVERIFY(refreshed.wait(2000)); // start just after a tick
        QSignalSpy changed(window.model(), &QAbstractItemModel::dataChanged);
        // 200 signals for two slots, as many busy loaders would send them. Slot 1 is left out, to
        // show that only changed rows are redrawn.
        for (int i = 0; i < 100; ++i) {
            emit station.slotChanged(0);
            emit station.slotChanged(2);
        }
        // No event loop has run since the signals, so the timer could not fire. Any change counted
        // here would have come straight from a signal.
        QCOMPARE(changed.count(), 0);
        QVERIFY(refreshed.wait(2000));
        QList<int> rows;
        // The first argument of dataChanged is the top-left index, and its row is the slot.
        for (const QList<QVariant>& args : changed) {
            rows << args.at(0).toModelIndex().row();
        }
        // The order in which the slots are reported within a tick does not matter, so the rows are
        // sorted before comparing.
        std::sort(rows.begin(), rows.end());
        // Two redraws for 200 signals: one for each slot that changed and none for slot 1.
        QCOMPARE(rows, (QList<int>{0, 2}));
    }
};

// The tests need widgets, palettes and key events, so QTEST_MAIN is used, which creates a
// QApplication.
QTEST_MAIN(TstStationWindow)
#include "tst_station_window.moc"
