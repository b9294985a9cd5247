// The station's floor rules without a window: units counted once however often they are
// loaded, the slots file edited in place (or left alone when locked), and the scan reader fed key
// events with their own timestamps, a stall of this thread in the middle.
#include "config/slots_file.h"
#include "config/slots_file_edit.h"
#include "headless/headless_run.h"
#include "run/unit_tally.h"
#include "window/scan_reader.h"

#include <QKeyEvent>
#include <QSignalSpy>
#include <QWidget>
#include <QtTest>

using namespace tqx::station;

namespace {

// Stands in for a tile: keeps what reaches it, Enter as "\n".
class KeyCatcher : public QWidget {
public:
    using QWidget::QWidget;
    QString got;

protected:
    // The base class is not called, since it would ignore the key and let it travel on to the
    // parent. Enter is told by its key code because its text is "\r", not the "\n" the tables use.
    void keyPressEvent(QKeyEvent* event) override {
        got += event->key() == Qt::Key_Return ? QStringLiteral("\n") : event->text();
    }
};

// Splits each "name=device" at its first equals sign only, so a device path may hold further ones.
// The remaining two fields are the same for each slot: no value and false.
QList<SlotConfig> slotsNamed(const QStringList& nameDevice) {
    QList<SlotConfig> list;
    for (const QString& pair : nameDevice) {
        list << SlotConfig{pair.section(u'=', 0, 0), pair.section(u'=', 1), std::nullopt, false};
    }
    return list;
}

// Details here matter to the rows below: the slot numbers jump from 1 to 4, "baud" is in lower
// case, and one comment stands above its section header instead of under it. The expected results
// are made by replacing exact pieces of this text. A piece that no longer matches would be left
// unreplaced without notice, so change both together.
const QByteArray kEngineersFile = "; Bench 3: set up by the line engineer, ask before changing\n"
                                  "[Station]\n"
                                  "Firmware=fw1500.s19\n"
                                  "Locked=false\n"
                                  "baud=115200\n"
                                  "\n"
                                  "[Slot1]\n"
                                  "; the left fixture\n"
                                  "Name=Left\n"
                                  "Device=/dev/ttyUSB0\n"
                                  "\n"
                                  "; the right fixture, rewired in May\n"
                                  "[Slot4]\n"
                                  "Name=Right\n"
                                  "Device=/dev/ttyUSB1\n";

} // namespace

// Three of the tests call the station's code directly with values from their tables. The scan test
// needs widgets and an event loop, because it depends on which timers get to run between keys.
class TstStationFloor : public QObject {
    Q_OBJECT

private slots:
    // Each row: verdicts as "visit:serial:+" (confirmed) or "-" (failed).
    void unitsCountedOnce_data() {
        // The visit number ties together loads of a unit that stayed in its slot; the serial,
        // empty when unknown, ties together loads across visits. "loads" counts verdicts, however
        // few units they belong to.
        QTest::addColumn<QStringList>("verdicts");
        QTest::addColumn<int>("units");
        QTest::addColumn<int>("confirmed");
        QTest::addColumn<int>("firstPass");
        QTest::addColumn<int>("loads");
        // Visits 1 to 4 fail twice and 5 to 8 pass once: 8 units, 4 confirmed, the same 4 on their
        // first load, and 12 verdicts.
        QTest::newRow("four failing units loaded again beside four good ones")
            << QStringList{"1::-", "2::-", "3::-", "4::-", "5::+", "6::+",
                           "7::+", "8::+", "1::-", "2::-", "3::-", "4::-"}
            << 8 << 4 << 4 << 12;
        QTest::newRow("confirmed on its second load: final, not first pass")
            << QStringList{"1::-", "1::+"} << 1 << 1 << 0 << 2;
        // Confirmed follows the last verdict and first pass follows the first, so this unit counts
        // as 0 confirmed and still 1 first pass.
        QTest::newRow("its last verdict decides")
            << QStringList{"1::+", "1::-"} << 1 << 0 << 1 << 2;
        // The first verdict has no serial, so only the shared visit number can join the two.
        QTest::newRow("a serial learnt on a later load is the same unit")
            << QStringList{"1::-", "1:TQX-7:+"} << 1 << 1 << 0 << 2;
        // The visits differ here, so only the serial can join them.
        QTest::newRow("the same serial in another slot is the same unit")
            << QStringList{"1:TQX-7:-", "2:TQX-7:+"} << 1 << 1 << 0 << 2;
        QTest::newRow("the next unit in the same slot is another unit")
            << QStringList{"1::+", "2::+"} << 2 << 2 << 2 << 2;
    }
    void unitsCountedOnce() {
        QFETCH(QStringList, verdicts);
        UnitTally tally;
        for (const QString& v : verdicts) {
            // split() keeps empty parts: "1::-" gives "1", "" and "-", so the verdict is at index
            // 2 with or without a serial. A serial holding a colon would shift it.
            const QStringList parts = v.split(u':');
            tally.verdict(parts.at(0).toULongLong(), parts.at(1), parts.at(2) == u"+");
        }
        QTEST(tally.counts().units, "units");
        QTEST(tally.counts().confirmed, "confirmed");
        QTEST(tally.counts().firstPass, "firstPass");
        QTEST(tally.counts().verdicts, "loads");
    }

    // A headless result is one line a script can read, whatever the names and messages hold.
    void headlessLinesAreOneLineEach_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("line");
        QTest::newRow("plain") << "Bench A"
                               << "no answer"
                               << "Bench A: failed: no answer";
        QTest::newRow("a message of two lines")
            << "Bench A"
            << "Timed out - please see Help\nthe unit never answered"
            << "Bench A: failed: Timed out - please see Help the unit never answered";
        // The escape byte must come out as the four visible characters \x1b. The "[2J" after it is
        // then plain text and no longer a terminal command.
        QTest::newRow("a name that would clear the terminal")
            << "Bench\x1b[2J A"
            << "no answer"
            << "Bench\\x1b[2J A: failed: no answer";
    }
    void headlessLinesAreOneLineEach() {
        QFETCH(QString, name);
        QFETCH(QString, message);
        SlotStatus status;
        status.config.name = name;
        status.state = SlotState::Failed;
        status.message = message;
        // The log path is passed in on each row, and none of the expected lines for a failed slot
        // shows it.
        QTEST(headlessResultLine(status, QStringLiteral("/var/log/loads.jsonl")), "line");
    }

    // The window's changes go into the engineer's file and nothing else changes in it.
    void slotsFileEditedInPlace_data() {
        QTest::addColumn<QByteArray>("before");
        QTest::addColumn<QString>("firmware"); // empty: left as the file has it
        QTest::addColumn<QStringList>("slotList");
        QTest::addColumn<QByteArray>("after"); // empty: refused
        const QStringList both{"Left=/dev/ttyUSB0", "Right=/dev/ttyUSB1"};
        QByteArray firmwareChanged = kEngineersFile;
        // The expected text is the original with one replacement, so a lost comment, a changed
        // blank line or a respelt key elsewhere would show as a difference.
        firmwareChanged.replace("Firmware=fw1500.s19", "Firmware=fw1600.s19");
        QTest::newRow("nothing changed: the same bytes")
            << kEngineersFile << QString() << both << kEngineersFile;
        // The test edits as if the file were /bench/station.ini, so /bench/fw1600.s19 is written
        // as fw1600.s19.
        QTest::newRow("firmware in the file's folder: written relative, the rest as it was")
            << kEngineersFile << "/bench/fw1600.s19" << both << firmwareChanged;
        QByteArray elsewhere = kEngineersFile;
        elsewhere.replace("Firmware=fw1500.s19", "Firmware=/srv/release/fw1600.s19");
        QTest::newRow("firmware elsewhere: written absolute")
            << kEngineersFile << "/srv/release/fw1600.s19" << both << elsewhere;
        QByteArray leftGone = kEngineersFile;
        // The piece removed ends with the blank line after the slot. The comment that follows lies
        // before the [Slot4] header, yet it belongs to that slot and must stay.
        leftGone.replace("[Slot1]\n; the left fixture\nName=Left\nDevice=/dev/ttyUSB0\n\n", "");
        QTest::newRow("a slot removed: its lines go, the next slot's comment stays")
            << kEngineersFile << QString() << QStringList{"Right=/dev/ttyUSB1"} << leftGone;
        // The highest number in the file is 4, so the new section is [Slot5]. The unused numbers 2
        // and 3 are not filled.
        QTest::newRow("a slot added: at the end, numbered after the last")
            << kEngineersFile << QString()
            << QStringList{"Left=/dev/ttyUSB0", "Right=/dev/ttyUSB1", "Middle=/dev/ttyUSB2"}
            << kEngineersFile + "\n[Slot5]\nName=Middle\nDevice=/dev/ttyUSB2\n";
        // [Slot1] has no Name line, so the slot goes by its section name. Passing "Slot1" back
        // must not count as a change, and no Name line may be added.
        QTest::newRow("no firmware yet: added under [Station], CR LF kept")
            << QByteArray("[Station]\r\nBaud=115200\r\n\r\n[Slot1]\r\nDevice=/dev/ttyS0\r\n")
            << "/bench/fw.s19" << QStringList{"Slot1=/dev/ttyS0"}
            << QByteArray("[Station]\r\nFirmware=fw.s19\r\nBaud=115200\r\n\r\n[Slot1]\r\nDevice="
                          "/dev/ttyS0\r\n");
        QByteArray locked = kEngineersFile;
        locked.replace("Locked=false", "Locked=true");
        QTest::newRow("locked: never written")
            << locked << "/bench/fw1600.s19" << both << QByteArray();
        QTest::newRow("locked: not even to remove a slot")
            << locked << QString() << QStringList{"Right=/dev/ttyUSB1"} << QByteArray();
    }
    void slotsFileEditedInPlace() {
        QFETCH(QByteArray, before);
        QFETCH(QString, firmware);
        QFETCH(QStringList, slotList);
        QFETCH(QByteArray, after);
        // An empty firmware cell becomes no value, which asks for the line to be left alone rather
        // than emptied. The path is just a string here; the test creates no such file.
        const SlotsFileEdit edit = editSlotsText(
            before, QStringLiteral("/bench/station.ini"),
            firmware.isEmpty() ? std::nullopt : std::optional(firmware), slotsNamed(slotList));
        QCOMPARE(edit.text, after);
        // Text and error exclude each other: a refused edit must give a reason, and a successful
        // one must give none.
        QCOMPARE(edit.error.isEmpty(), !after.isEmpty());
    }

    // Keys as a scanner types them: each `gapMs` after the last by its own timestamp, this
    // thread held up for 150 ms after key `stallAfter`, either with the keys waiting for it
    // ("queued": none of its timers could run) or with its timers run first ("timer").
    void scanReaderTimesTheKeys_data() {
        QTest::addColumn<QString>("typed"); // "\n" is Enter
        QTest::addColumn<int>("gapMs");
        QTest::addColumn<int>("stallAfter"); // -1: none
        QTest::addColumn<QString>("stall");
        QTest::addColumn<QStringList>("scans");
        QTest::addColumn<int>("broken");
        QTest::addColumn<QString>("delivered"); // what reached the tile
        const QString label = QStringLiteral("TQX-000000000101\n");
        // Sixteen characters and Enter, 4 ms apart. None of them may reach the tile.
        QTest::newRow("a scan") << label << 4 << -1 << "" << QStringList{"TQX-000000000101"} << 0
                                << "";
        // The stall comes after index 4, the fifth key. The timestamps stay 4 ms apart across it,
        // so the reader must go by those and not by when the keys arrive.
        QTest::newRow("the window busy mid-scan: still one scan")
            << label << 4 << 4 << "queued" << QStringList{"TQX-000000000101"} << 0 << "";
        // With its timers run, the reader gives up on the scan and reports it broken once. The
        // keys still to come must be swallowed too: an Enter let through would act on the tile.
        QTest::newRow("cut mid-scan: nothing, and its Enter opens nothing")
            << label << 4 << 4 << "timer" << QStringList{} << 1 << "";
        // A single key could be a person's, so "T" is handed on to the tile. The fast keys after
        // it still show a cut scan, and "QX-000000000101" must not be reported as a serial.
        QTest::newRow("cut after its first key: no tail taken for a serial")
            << label << 4 << 0 << "timer" << QStringList{} << 1 << "T";
        QTest::newRow("a person's keys go where they were going")
            << QStringLiteral("rab\n") << 200 << -1 << "" << QStringList{} << 0 << "rab\n";
        QTest::newRow("a person's key, then Enter a moment later")
            << QStringLiteral("r\n") << 200 << 0 << "timer" << QStringList{} << 0 << "r\n";
        // Keys this quick are held at first, then given back to the tile in order once they prove
        // too few.
        QTest::newRow("two keys and Enter are too few for a scan")
            << QStringLiteral("ab\n") << 4 << -1 << "" << QStringList{} << 0 << "ab\n";
    }
    void scanReaderTimesTheKeys() {
        QFETCH(QString, typed);
        QFETCH(int, gapMs);
        QFETCH(int, stallAfter);
        QFETCH(QString, stall);
        QWidget window;
        auto* tile = new KeyCatcher(&window);
        // Declared after the window, so it is destroyed before the window it was given. The tile
        // needs no such care, being the window's child.
        ScanReader reader(&window);
        QSignalSpy scans(&reader, &ScanReader::scanned);
        QSignalSpy broken(&reader, &ScanReader::broken);
        // Only the gap is added to this clock, never the real waits below. That is how a stalled
        // thread can still see evenly spaced keys.
        quint64 stamp = 1000000;
        for (qsizetype i = 0; i < typed.size(); ++i) {
            const bool enter = typed.at(i) == u'\n';
            // Qt's codes for letter keys are those of the capitals, so "r" needs toUpper() to
            // become Key_R. Digits and the hyphen are unchanged by it.
            QKeyEvent press(QEvent::KeyPress,
                            enter ? Qt::Key_Return : int(typed.at(i).toUpper().unicode()),
                            Qt::NoModifier, enter ? QStringLiteral("\r") : QString(typed.at(i)));
            press.setTimestamp(stamp);
            stamp += quint64(gapMs);
            // The event is delivered before the call returns and stays owned by this loop. Going
            // straight to the tile also means the window need not be shown or have the focus.
            QApplication::sendEvent(tile, &press);
            if (i == stallAfter) {
                // qSleep() blocks the thread without running the event loop, so no timer can fire.
                // qWait() runs the loop, so timers that fall due during the stall do fire.
                if (stall == u"queued") {
                    QTest::qSleep(150);
                } else {
                    QTest::qWait(150);
                }
            } else if (gapMs > ScanReader::kGapMs) {
                // The stalled key does not wait here as well. At 4 ms the keys are sent without a
                // pause, and only their timestamps space them.
                QTest::qWait(gapMs); // a person's pace, in this thread's time too
            }
        }
        // Keys still held reach the tile only once the reader's timer has run, so comparing before
        // this wait would miss them.
        QTest::qWait(2 * ScanReader::kGapMs); // whatever is still held goes
        QStringList got;
        for (const QList<QVariant>& args : std::as_const(scans)) {
            got << args.at(0).toString();
        }
        QTEST(got, "scans");
        QTEST(int(broken.count()), "broken");
        QTEST(tile->got, "delivered");
    }
};

// The widgets and the waits need a full QApplication, so the GUI-less main would not do.
QTEST_MAIN(TstStationFloor)
#include "tst_station_floor.moc"
