// The station window as a floor operator drives it: each key does what the operator aimed at
// (never what a button left focused by an Alt key or a click would do), a locked slots file
// stays byte for byte as the engineer wrote it whatever is typed, an unlocked one is edited in
// place, and at 48 and 64 slots a failed tile says its step whole, clear of its flash.
#include "config/slots_file.h"
#include "sim_process.h"
#include "station_fixture.h"
#include "window/slot_grid_view.h"
#include "window/slot_list_model.h"
#include "window/slot_tile_delegate.h"
#include "window/station_window.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

using namespace tqx;
using namespace tqx::station;
using namespace station_fixture;

Q_DECLARE_METATYPE(tqx::LoadOutcome)

namespace {

class UrlCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    void open(const QUrl& url) { opened << url; }
};

QByteArray contentOf(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(unreadable)");
}

} // namespace

class TstStationKeys : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    QString firmware_;
    UrlCatcher urls_;

private slots:
    void initTestCase() {
        QVERIFY(dir_.isValid());
        QStandardPaths::setTestModeEnabled(true);
        QSettings(QStringLiteral("tqxload"), QStringLiteral("tqxload-station")).clear();
        firmware_ = dir_.filePath(QStringLiteral("fw.s19"));
        QVERIFY(writeFile(firmware_, sRecords(200)));
        QDesktopServices::setUrlHandler(QStringLiteral("file"), &urls_, "open");
    }
    void cleanupTestCase() { QDesktopServices::unsetUrlHandler(QStringLiteral("file")); }

    // Slot 0's unit has just failed and its tile flashes. The focus is put somewhere the way
    // an operator would put it, then Space or Enter is pressed.
    void keysMeanWhatTheOperatorAims_data() {
        QTest::addColumn<QString>("before");
        QTest::addColumn<int>("selected");
        QTest::addColumn<int>("key");
        QTest::addColumn<bool>("seen");   // the flash acknowledged
        QTest::addColumn<int>("opened");  // traces and folders opened
        QTest::addColumn<bool>("autoOn"); // afterwards
        QTest::newRow("Alt+A, then Space: seen, Auto stays on")
            << "Alt+A" << 0 << int(Qt::Key_Space) << true << 0 << true;
        QTest::newRow("Alt+A, then Enter: the tile's trace")
            << "Alt+A" << 0 << int(Qt::Key_Return) << false << 1 << true;
        QTest::newRow("Alt+U, then Space: seen")
            << "Alt+U" << 0 << int(Qt::Key_Space) << true << 0 << false;
        QTest::newRow("Alt+T, then Space: seen, no second trace")
            << "Alt+T" << 0 << int(Qt::Key_Space) << true << 1 << false;
        QTest::newRow("a click on Auto, then Space: seen, Auto stays on")
            << "click Auto" << 0 << int(Qt::Key_Space) << true << 0 << true;
        QTest::newRow("Tab to Auto, then Space: the button, as aimed")
            << "Tab to Auto" << 0 << int(Qt::Key_Space) << false << 0 << true;
        QTest::newRow("another tile selected, Space: the flashing one is seen")
            << "grid" << 1 << int(Qt::Key_Space) << true << 0 << false;
        QTest::newRow("on the tile, Enter: its trace")
            << "grid" << 0 << int(Qt::Key_Return) << false << 1 << false;
    }
    void keysMeanWhatTheOperatorAims() {
        QFETCH(QString, before);
        QFETCH(int, selected);
        QFETCH(int, key);
        SimProcess failing;
        const QString device =
            failing.start({"--rate", "115200", "--error-after", "20", "--sessions", "0"});
        QVERIFY(!device.isEmpty());
        StationConfig config;
        config.firmware = firmware_;
        config.traceFolder = dir_.path();
        config.logPath = dir_.filePath(QStringLiteral("keys.jsonl"));
        config.slotList = {SlotConfig{"Bench A", device, std::nullopt, false},
                           SlotConfig{"Bench B", dir_.filePath("absent"), std::nullopt, false}};
        Station station(config, QStringLiteral(TQX_CLI_PATH));
        StationWindow window(station);
        window.show();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        window.loadAllButton()->click();
        QTRY_VERIFY_WITH_TIMEOUT(!station.anyLoading(), 40000);
        QVERIFY(station.slot(0).callsOperator);
        window.selectSlot(selected);
        window.slotView()->setFocus();
        urls_.opened.clear();

        if (before.startsWith(u"Alt+")) {
            QTest::keyClick(&window, before.back().toLatin1(), Qt::AltModifier);
        } else if (before == u"click Auto") {
            QTest::mouseClick(window.autoButton(), Qt::LeftButton);
        } else if (before == u"Tab to Auto") {
            window.autoButton()->setFocus(Qt::TabFocusReason);
        }
        QTest::qWait(300); // a button pressed by its Alt key goes down for a moment
        QWidget* focused = QApplication::focusWidget();
        QVERIFY(focused != nullptr);
        QTest::keyClick(focused, Qt::Key(key));
        QTest::qWait(300);

        QTEST(!station.slot(0).callsOperator, "seen");
        QTEST(int(urls_.opened.size()), "opened");
        QTEST(station.autoMode(), "autoOn");
        if (QTest::currentDataTag() == QByteArray("another tile selected, Space: the flashing "
                                                  "one is seen")) {
            QCOMPARE(window.currentSlot(), 0); // its reason is in the pane now
        }
        station.setAuto(false);
    }

    // A locked slots file is byte for byte what it was after every key at every stop of the
    // Tab order, Unlock answered Yes when it asks, and a new firmware applied.
    void lockedFileNeverWritten() {
        const QString path = dir_.filePath(QStringLiteral("locked.ini"));
        QVERIFY(writeFile(path, "; Bench 3: locked for the night shift\n"
                                "[Station]\n"
                                "Firmware=fw.s19\n"
                                "Locked=true\n"
                                "Sound=off\n"
                                "\n"
                                "[Slot1]\n"
                                "; the left fixture\n"
                                "Name=Left\n"
                                "Device=absent-left\n"
                                "\n"
                                "[Slot2]\n"
                                "Name=Right\n"
                                "Device=absent-right\n"));
        const QByteArray written = contentOf(path);
        StationConfig config;
        QVERIFY(readSlotsFile(path, config).error.isEmpty());
        config.logPath = dir_.filePath(QStringLiteral("from-the-command-line.jsonl")); // --log
        config.traceFolder = dir_.path();
        Station station(config, QStringLiteral(TQX_CLI_PATH));
        StationWindow window(station);
        window.show();
        QVERIFY(QTest::qWaitForWindowActive(&window));

        // Every question is answered Yes (Unlock among them); every other dialog is closed.
        QTimer answer;
        answer.setInterval(20);
        connect(&answer, &QTimer::timeout, this, [] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                QAbstractButton* yes = box->button(QMessageBox::Yes);
                (yes != nullptr ? yes : box->button(QMessageBox::Ok))->click();
            } else if (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
                dialog->reject();
            }
        });
        answer.start();
        window.firmwareField()->setFocus(Qt::TabFocusReason);
        QStringList visited;
        // Where the keys go: a dialog just closed may leave the focus nowhere for a moment.
        const auto focused = [&window]() -> QWidget* {
            (void)QTest::qWaitFor([] { return QApplication::focusWidget() != nullptr; }, 2000);
            return QApplication::focusWidget() != nullptr ? QApplication::focusWidget()
                                                          : static_cast<QWidget*>(&window);
        };
        for (int stop = 0; stop < 16; ++stop) {
            visited << focused()->metaObject()->className() + QStringLiteral(":") +
                           focused()->objectName() +
                           (qobject_cast<QPushButton*>(focused())
                                ? qobject_cast<QPushButton*>(focused())->text()
                                : QString());
            for (const Qt::Key key :
                 {Qt::Key_Return, Qt::Key_Space, Qt::Key_X, Qt::Key_Backspace, Qt::Key_Enter}) {
                QTest::keyClick(focused(), key);
                QTest::qWait(150);
                QVERIFY2(contentOf(path) == written,
                         qPrintable(QStringLiteral("after key %1 at stop %2 (%3)")
                                        .arg(int(key))
                                        .arg(stop)
                                        .arg(visited.constLast())));
            }
            QTest::keyClick(focused(), Qt::Key_Tab);
        }
        QVERIFY2(station.config().setup, qPrintable(visited.join(u' '))); // Unlock was reached

        // Unlocked until closed: a new firmware applies here and still not in the file.
        const QString other = dir_.filePath(QStringLiteral("other.s19"));
        QVERIFY(writeFile(other, sRecords(10)));
        window.firmwareField()->setFocus();
        window.firmwareField()->setText(other);
        QTest::keyClick(window.firmwareField(), Qt::Key_Return);
        QCOMPARE(station.config().firmware, other);
        QCOMPARE(contentOf(path), written);
    }

    // Unlocked, the window's changes go into the engineer's file and nothing else does: not
    // the command line's log or line speed, not an absolute path where the file had a relative
    // one, not a comment lost.
    void unlockedSaveKeepsTheEngineersFile() {
        const QString path = dir_.filePath(QStringLiteral("bench4.ini"));
        const QByteArray text = "; Bench 4\n"
                                "[Station]\n"
                                "Firmware=fw.s19\n"
                                "Baud=115200\n"
                                "\n"
                                "[Slot1]\n"
                                "; the left fixture\n"
                                "Name=Left\n"
                                "Device=absent-a\n"
                                "\n"
                                "[Slot2]\n"
                                "Name=Right\n"
                                "Device=absent-b\n";
        QVERIFY(writeFile(path, text));
        StationConfig config;
        QVERIFY(readSlotsFile(path, config).error.isEmpty());
        config.logPath = dir_.filePath(QStringLiteral("from-the-command-line.jsonl")); // --log
        config.baud = 38400;                                                           // --baud
        config.traceFolder = dir_.path();
        const QString other = dir_.filePath(QStringLiteral("fw-next.s19"));
        QVERIFY(writeFile(other, sRecords(10)));
        Station station(config, QStringLiteral(TQX_CLI_PATH));
        StationWindow window(station);
        window.show();
        QVERIFY(QTest::qWaitForWindowActive(&window));

        window.firmwareField()->setFocus();
        window.firmwareField()->setText(other);
        QTest::keyClick(window.firmwareField(), Qt::Key_Return);
        QByteArray expected = text;
        expected.replace("Firmware=fw.s19", "Firmware=fw-next.s19");
        QCOMPARE(contentOf(path), expected);

        window.selectSlot(0);
        window.removeButton()->click();
        QCOMPARE(station.slotCount(), 1);
        expected.replace("[Slot1]\n; the left fixture\nName=Left\nDevice=absent-a\n\n", "");
        QCOMPARE(contentOf(path), expected);
    }

    // The firmware field shows what was typed as typed, gives up a stray key once loads
    // start, and a file gone since it was checked is told with its full stop and beside the
    // field at once.
    void firmwareFieldAndItsSummary() {
        const QString fw = dir_.filePath(QStringLiteral("going.s19"));
        QVERIFY(writeFile(fw, sRecords(10)));
        const QString port = dir_.filePath(QStringLiteral("a-plain-file"));
        QVERIFY(writeFile(port, {})); // present, though no unit answers there
        StationConfig config;
        config.firmware = fw;
        config.traceFolder = dir_.path();
        config.logPath = dir_.filePath(QStringLiteral("field.jsonl"));
        config.slotList = {SlotConfig{"Bench A", port, std::nullopt, false}};
        Station station(config, QStringLiteral(TQX_CLI_PATH));
        StationWindow window(station);
        window.show();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        QLineEdit* field = window.firmwareField();

        field->setFocus();
        field->setText(QStringLiteral("<b>fw</b>.s19"));
        QTest::keyClick(field, Qt::Key_Return);
        QVERIFY2(window.firmwareSummary()->text().startsWith("Not used: "),
                 qPrintable(window.firmwareSummary()->text()));
        QCOMPARE(window.firmwareSummary()->textFormat(), Qt::PlainText);

        QTest::keyClicks(field, "x");
        window.loadAllButton()->click();
        QTRY_VERIFY_WITH_TIMEOUT(!station.anyLoading(), 20000);
        QCOMPARE(field->text(), fw);

        QVERIFY(QFile::remove(fw));
        QString told;
        QTimer answer;
        answer.setInterval(20);
        connect(&answer, &QTimer::timeout, this, [&told] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                told = box->text();
                box->button(QMessageBox::Ok)->click();
            }
        });
        answer.start();
        window.slotView()->setFocus();
        window.loadAllButton()->click();
        QTRY_VERIFY(!told.isEmpty());
        QVERIFY2(told.contains(". No unit is loaded until it is mended."), qPrintable(told));
        QVERIFY2(window.firmwareSummary()->text().startsWith("Problem: "),
                 qPrintable(window.firmwareSummary()->text()));
    }

    // The keys going to the tiles shows: the grid is ringed in the highlight colour while it
    // has the focus, and only then.
    void gridShowsItHasTheFocus() {
        StationConfig config;
        config.firmware = firmware_;
        config.traceFolder = dir_.path();
        config.logPath = dir_.filePath(QStringLiteral("ring.jsonl"));
        config.slotList = {SlotConfig{"Bench A", dir_.filePath("ring-a"), std::nullopt, false}};
        Station station(config, QStringLiteral(TQX_CLI_PATH));
        StationWindow window(station);
        window.show();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        QWidget* viewport = window.slotView()->viewport();
        const QColor ring =
            window.slotView()->palette().color(QPalette::Active, QPalette::Highlight);
        const auto edge = [viewport] {
            return viewport->grab().toImage().pixelColor(0, viewport->height() / 2);
        };
        window.slotView()->setFocus();
        QTRY_COMPARE(edge(), ring);
        window.firmwareField()->setFocus();
        QTRY_VERIFY(edge() != ring);
    }

    // The same serial scanned for two slots at once is told, not passed in silence.
    void sameSerialOnTwoSlotsIsTold() {
        StationConfig config;
        config.firmware = firmware_;
        config.traceFolder = dir_.path();
        config.logPath = dir_.filePath(QStringLiteral("twice.jsonl"));
        config.serialSource = SerialSource::Scan;
        config.slotList = {SlotConfig{"Bench A", dir_.filePath("twice-a"), std::nullopt, false},
                           SlotConfig{"Bench B", dir_.filePath("twice-b"), std::nullopt, false}};
        Station station(config, QStringLiteral(TQX_CLI_PATH));
        StationWindow window(station);
        window.selectSlot(0);
        window.takeScan(QStringLiteral("TQX-000777"));
        QVERIFY(!window.notice()->text().contains("Warning"));
        window.selectSlot(1);
        window.takeScan(QStringLiteral("TQX-000777"));
        QVERIFY2(window.notice()->text().contains(
                     "Warning: slot \"Bench A\" has the same serial; check both labels."),
                 qPrintable(window.notice()->text()));
    }

    // A failed tile at 48 and 64 slots on a 1366 x 768 screen: its big words are the step,
    // whole; under them the reason as far as it fits, no word cut inside; and its flash
    // changes only the pixels along its edge, never the text.
    void failedTilesSayTheStep_data() {
        QTest::addColumn<int>("slotCount");
        QTest::addColumn<LoadOutcome>("outcome");
        QTest::addColumn<QString>("step");
        QTest::addColumn<QString>("reason");
        for (const int count : {48, 64}) {
            QTest::addRow("%d slots, refused", count)
                << count << LoadOutcome::DeviceError << "Set aside"
                << "unit refused: error 42";
            QTest::addRow("%d slots, no answer", count)
                << count << LoadOutcome::TimedOut << "Re-seat"
                << "no answer: re-seat unit and cable, load again";
            QTest::addRow("%d slots, file problem", count)
                << count << LoadOutcome::FileProblem << "Call engineer"
                << "firmware file problem";
        }
    }
    void failedTilesSayTheStep() {
        QFETCH(int, slotCount);
        QFETCH(LoadOutcome, outcome);
        QFETCH(QString, step);
        QFETCH(QString, reason);
        StationConfig config;
        config.firmware = firmware_;
        config.traceFolder = dir_.path();
        config.logPath = dir_.filePath(QStringLiteral("tiles.jsonl"));
        for (int i = 0; i < slotCount; ++i) {
            config.slotList << SlotConfig{QStringLiteral("Slot %1").arg(i + 1),
                                          dir_.filePath(QStringLiteral("gone%1").arg(i)),
                                          std::nullopt, false};
        }
        Station station(config, QStringLiteral(TQX_CLI_PATH));
        StationWindow window(station);
        window.resize(1366, 768);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        SlotGridView* view = window.slotView();
        QTRY_VERIFY(view->visualRect(window.model()->index(slotCount - 1)).isValid());
        const QRect cell(QPoint(), view->visualRect(window.model()->index(0)).size());

        SlotStatus failed;
        failed.config.name = QStringLiteral("Slot %1").arg(slotCount);
        failed.present = true;
        failed.state = SlotState::Failed;
        failed.outcome = outcome;
        failed.unitSaid = outcome == LoadOutcome::DeviceError ? QStringLiteral("error 42") : "";
        failed.callsOperator = true;
        const auto paint = [&](bool flashOn, QStringList* drawn) {
            QImage image(cell.size(), QImage::Format_ARGB32);
            image.fill(Qt::white);
            QPainter painter(&image);
            SlotTileDelegate::paintSlot(painter, cell, view->font(), view->palette(), failed, 0,
                                        false, flashOn, drawn);
            return image;
        };
        QStringList drawn;
        const QImage on = paint(true, &drawn);
        const QImage off = paint(false, nullptr);
        QVERIFY2(drawn.contains(step), qPrintable(drawn.join(u'|')));
        const QString reasonShown = drawn.mid(drawn.indexOf(step) + 1).join(u' ');
        QVERIFY2(reasonShown.startsWith(reason.section(u' ', 0, 1)), qPrintable(reasonShown));
        const QStringList words = (failed.config.name + u' ' + step + u' ' + reason).split(u' ');
        for (QString line : std::as_const(drawn)) {
            line.remove(QChar(0x2026));
            for (const QString& word : line.split(u' ', Qt::SkipEmptyParts)) {
                QVERIFY2(words.contains(word),
                         qPrintable(QStringLiteral("\"%1\" in \"%2\" at %3x%4")
                                        .arg(word, line)
                                        .arg(cell.width())
                                        .arg(cell.height())));
            }
        }
        // The gap between tiles and the flash's width, and its rounded corners' reach.
        const int edge = 9;
        const int corner = edge + 6;
        for (int y = 0; y < cell.height(); ++y) {
            for (int x = 0; x < cell.width(); ++x) {
                const int fromSide = qMin(x, cell.width() - 1 - x);
                const int fromEnd = qMin(y, cell.height() - 1 - y);
                if (on.pixel(x, y) != off.pixel(x, y)) {
                    QVERIFY2(fromSide < edge || fromEnd < edge ||
                                 (fromSide < corner && fromEnd < corner),
                             qPrintable(QStringLiteral("flash at %1,%2").arg(x).arg(y)));
                }
            }
        }
    }
};

QTEST_MAIN(TstStationKeys)
#include "tst_station_keys.moc"
