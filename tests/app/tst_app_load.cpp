// A load run from the window's Load button against the device simulator: the buttons while
// it runs, closing refused, the device's output in the pane, the gauge, the elapsed time and
// the error box.
#include "load/link.h"
#include "load/load_state.h"
#include "main_form.h"
#include "progress_gauge.h"
#include "record/load_log.h"
#include "settings/executable_path.h"
#include "settings/file_locations.h"
#include "settings/loader_settings.h"
#include "sim_process.h"
#include "terminal_pane.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

using namespace tqx;

namespace {

// With TQX_SHOT_DIR set, the screen as the person sees it at that moment (run under Xvfb with
// QT_QPA_PLATFORM=xcb), named after the test row.
void saveScreen(const QString& moment) {
    const QString folder = qEnvironmentVariable("TQX_SHOT_DIR");
    QScreen* screen = QGuiApplication::primaryScreen();
    if (folder.isEmpty() || screen == nullptr) {
        return;
    }
    QTest::qWait(200); // painted as it now is
    const QString row = QString::fromLatin1(QTest::currentDataTag()).replace(u' ', u'-');
    screen->grabWindow(0).save(QStringLiteral("%1/app-%2-%3.png").arg(folder, row, moment));
}

} // namespace

class TestAppLoad : public QObject {
    Q_OBJECT
private slots:
    void cleanup() {
        QFile::remove(settingsFilePath());
        LoadState = lsReady;
    }
    void loadFromTheWindow_data();
    void loadFromTheWindow();
    void damagedFileAsksFirst_data();
    void damagedFileAsksFirst();
};

void TestAppLoad::loadFromTheWindow_data() {
    QTest::addColumn<QStringList>("simArgs");
    QTest::addColumn<QStringList>("boxes"); // what the modal boxes said, in order
    QTest::addColumn<int>("gauge");
    QTest::addColumn<QByteArray>("paneText"); // somewhere on the pane afterwards
    QTest::addColumn<QString>("simOutcome");
    // Close the window, and answer Yes, while this wait goes on: "final answer" (the file has
    // gone out) or "held transfer" (the device has held XOFF for 10 s); empty: never.
    QTest::addColumn<QString>("stopWaiting");
    // The status line's words after the load (its start, where the reason varies), and what
    // the error box says the device said.
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("deviceWords");

    QTest::newRow("confirmed") << QStringList{"--lines", "3"} << QStringList{} << 100
                               << QByteArray("reboot.") << "acknowledged" << QString()
                               << "Load confirmed by the device" << QString();
    QTest::newRow("device error")
        << QStringList{"--lines", "3", "--error-after", "1"}
        << QStringList{"Error: Error sending file - please see Help"} << -1
        << QByteArray("error 42") << "error" << QString()
        << "Load not confirmed by the device: Error sending file (the device said \"error 42\")"
        << "The device said: error 42";
    // The device takes the file's end from a pause, so it stays silent for a while after it.
    QTest::newRow("person stops waiting for the final answer")
        << QStringList{"--idle-ms", "4000"}
        << QStringList{"TQX520 Firmware Load Utility: Line 2 of firmware.txt: the file ends "
                       "without "
                       "an end record (S7, S8 or S9). Load this file anyway?",
                       "TQX520 Firmware Load Utility: The firmware has been sent and the device "
                       "has not yet "
                       "confirmed it. Stop waiting for the device?"}
        << 100 << QByteArray("file transfer...") << "closed_during_transfer"
        << "final answer"
        << "Load not confirmed by the device: " << QString();
    QTest::newRow("person stops a held transfer")
        << QStringList{"--rate", "38400", "--fifo", "64", "--no-xon"}
        << QStringList{"TQX520 Firmware Load Utility: Line 1 of firmware.txt: byte count is 13 "
                       "(19 bytes), the record has 22 bytes after it (and 2000 more problems). "
                       "Load this file anyway?",
                       "TQX520 Firmware Load Utility: The device has taken no data for 10 "
                       "seconds: it is holding the transfer. Stop waiting for the device?"}
        << -1 << QByteArray("file transfer...") << "closed_during_transfer"
        << "held transfer"
        << "Load not confirmed by the device: " << QString();
}

void TestAppLoad::loadFromTheWindow() {
    QFETCH(QStringList, simArgs);
    QFETCH(QStringList, boxes);
    QFETCH(int, gauge);
    QFETCH(QByteArray, paneText);
    QFETCH(QString, simOutcome);
    QFETCH(QString, stopWaiting);
    QFETCH(QString, status);
    QFETCH(QString, deviceWords);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString firmware = dir.filePath(QStringLiteral("firmware.txt"));
    {
        QFile f(firmware);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // Without its end record the device can take the file's end only from the pause.
        if (stopWaiting == QLatin1String("final answer")) {
            f.write("S00600004844521B\r\nS1070000DEADBEEFC0\r\n");
        } else if (stopWaiting == QLatin1String("held transfer")) {
            for (int i = 0; i < 2000; ++i)
                f.write("S1130000" + QByteArray::number(i).rightJustified(40, '0') + "\r\n");
        } else {
            f.write("S00600004844521B\r\nS1070000DEADBEEFC0\r\nS9030000FC\r\n");
        }
    }

    SimProcess sim;
    const QString device = sim.start(simArgs);
    QVERIFY2(!device.isEmpty(), qPrintable(sim.readStandardError()));
    {
        QFile ini(settingsFilePath());
        QVERIFY(ini.open(QIODevice::WriteOnly));
        ini.write(
            "[Settings]\r\nPort=1\r\nBaudRate=115200\r\nFilename=" + QFile::encodeName(firmware) +
            "\r\n[Ports]\r\nCOM1=" + QFile::encodeName(device) + "\r\n");
    }

    TMainForm form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    QCOMPARE(form.edFileName->text(), firmware);

    // Watches the window while the load runs inside the Load button's handler.
    bool buttonsRight = false;
    bool buttonsWrong = false;
    bool closeTried = false;
    bool closeRefused = false;
    QStringList seenBoxes;
    QString seenWords;
    bool errorBoxCoversOutput = false;
    QString elapsed;
    bool askedToStop = false;
    QTimer watcher;
    watcher.setInterval(10);
    connect(&watcher, &QTimer::timeout, this, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            seenBoxes << box->windowTitle() + QStringLiteral(": ") + box->text();
            if (box->windowTitle() == QLatin1String("Error")) {
                // Given a moment for the rest of the device's line.
                QTest::qWait(300);
                saveScreen(QStringLiteral("error-box"));
                seenWords = box->informativeText();
                const QRect output(form.Terminal->mapToGlobal(QPoint()), form.Terminal->size());
                errorBoxCoversOutput = box->frameGeometry().intersects(output);
            }
            QAbstractButton* yes = box->button(QMessageBox::Yes);
            (yes ? yes : box->button(QMessageBox::Ok))->click();
            return;
        }
        if (!form.loadRunning())
            return;
        const bool right = !form.btnLoad->isEnabled() && !form.btnClose->isEnabled() &&
                           !form.btnSetup->isEnabled() && form.btnBrowse->isEnabled() &&
                           form.btnHelp->isEnabled() && form.edFileName->isEnabled();
        (right ? buttonsRight : buttonsWrong) = true;
        if (LoadState != lsReady && elapsed.isEmpty()) {
            form.Timer1Timer(); // as its one-second tick would; the load began just now
            elapsed = form.edTime->text();
        }
        if (LoadState != lsReady && !AwaitingFinalAnswer() && !closeTried) {
            closeTried = true;
            closeRefused = !form.close();
        }
        const bool waitToStop = stopWaiting == QLatin1String("final answer")
                                    ? AwaitingFinalAnswer()
                                    : !stopWaiting.isEmpty() && TransferStalledMs() >= 10000;
        if (waitToStop && !askedToStop) {
            askedToStop = true;
            // Outside this slot, so that it can answer the question box.
            QTimer::singleShot(0, &form, [&form] { form.close(); });
        }
    });
    watcher.start();
    form.btnLoad->click(); // returns once the load is over and the link closed
    watcher.stop();

    QVERIFY(buttonsRight);
    QVERIFY(!buttonsWrong);
    QVERIFY(closeTried);
    QVERIFY(closeRefused);
    QVERIFY(form.isVisible());
    QCOMPARE(seenBoxes, boxes);
    QCOMPARE(LoadState, lsReady);
    for (QPushButton* b : {form.btnLoad, form.btnClose, form.btnSetup})
        QVERIFY(b->isEnabled());
    if (gauge >= 0)
        QCOMPARE(form.Meter->progress(), gauge);
    QCOMPARE(elapsed, QStringLiteral("00:00"));
    if (stopWaiting == QLatin1String("held transfer"))           // ran 10 s and more
        QVERIFY2(form.edTime->text() >= QStringLiteral("00:09"), // ticks once a second
                 qPrintable(form.edTime->text()));
    else
        QCOMPARE(form.edTime->text(), elapsed); // kept after the load

    QByteArray pane;
    for (int r = 0; r < TerminalScreen::kRows; ++r)
        pane += form.Terminal->screen().row(r);
    QVERIFY2(pane.contains(paneText), pane.constData());

    QCOMPARE(askedToStop, !stopWaiting.isEmpty());
    saveScreen(QStringLiteral("after-load"));
    QVERIFY2(form.lblStatus->text().startsWith(status), qPrintable(form.lblStatus->text()));
    QCOMPARE(seenWords, deviceWords);
    QVERIFY(!errorBoxCoversOutput);
    // Another file named: the gauge, the time and the status were the last file's.
    form.edFileName->setText(dir.filePath(QStringLiteral("other.txt")));
    QCOMPARE(form.Meter->progress(), 0);
    QCOMPARE(form.edTime->text(), QString());
    QCOMPARE(form.lblStatus->text(), QString());
    form.edFileName->setText(firmware);
    QCOMPARE(form.lblStatus->text(), QString());
    sim.waitForFinished(10000);
    QCOMPARE(sim.report().value(QStringLiteral("outcome")).toString(), simOutcome);
    // The load's record is the last line of the load log beside the program.
    QFile log(defaultLoadLogPath(traceFilePath()));
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QJsonObject record =
        QJsonDocument::fromJson(log.readAll().trimmed().split('\n').constLast()).object();
    QCOMPARE(record.value(QStringLiteral("device")).toString(), sim.devicePath());
    QCOMPARE(record.value(QStringLiteral("outcome")).toString() == QLatin1String("confirmed"),
             simOutcome == QLatin1String("acknowledged"));
    if (simOutcome == QLatin1String("acknowledged"))
        QCOMPARE(record.value(QStringLiteral("message")).toString(), QString());
    if (simOutcome == QLatin1String("error"))
        QCOMPARE(record.value(QStringLiteral("message")).toString(),
                 QStringLiteral("Error sending file - please see Help"));
    // The file as checked before the port opened, however the load ended.
    QFile file(firmware);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(record.value(QStringLiteral("firmware")).toObject().value(QStringLiteral("sha256")),
             QJsonValue(QString::fromLatin1(
                 QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256).toHex())));
    // Load stores nothing; closing is allowed again.
    QVERIFY(form.close());
}

// A file with a bad record: the person is asked before the port is opened, No being the
// default; No sends nothing at all, Yes loads the file as it is.
void TestAppLoad::damagedFileAsksFirst_data() {
    QTest::addColumn<bool>("loadAnyway");
    QTest::newRow("No sends nothing") << false;
    QTest::newRow("Yes loads") << true;
}

void TestAppLoad::damagedFileAsksFirst() {
    QFETCH(bool, loadAnyway);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString firmware = dir.filePath(QStringLiteral("damaged.s19"));
    {
        QFile f(firmware);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("S00600004844521B\r\nS1070000DEADBEEF66\r\nS9030000FC\r\n");
    }
    SimProcess sim;
    const QString device = sim.start({"--lines", "3", "--timeout", "30"});
    QVERIFY2(!device.isEmpty(), qPrintable(sim.readStandardError()));
    {
        QFile ini(settingsFilePath());
        QVERIFY(ini.open(QIODevice::WriteOnly));
        ini.write(
            "[Settings]\r\nPort=1\r\nBaudRate=115200\r\nFilename=" + QFile::encodeName(firmware) +
            "\r\n[Ports]\r\nCOM1=" + QFile::encodeName(device) + "\r\n");
    }
    TMainForm form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));

    QStringList seenBoxes;
    bool noIsDefault = false;
    bool portClosedWhileAsked = false;
    QTimer watcher;
    watcher.setInterval(10);
    connect(&watcher, &QTimer::timeout, this, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr)
            return;
        seenBoxes << box->text();
        noIsDefault = box->defaultButton() == box->button(QMessageBox::No);
        portClosedWhileAsked = !form.ComPort->Open() && LoadState == lsReady;
        box->button(loadAnyway ? QMessageBox::Yes : QMessageBox::No)->click();
    });
    watcher.start();
    form.btnLoad->click();
    watcher.stop();

    QCOMPARE(seenBoxes, QStringList{"Line 2 of damaged.s19: checksum is 66, the record's bytes "
                                    "add up to C0. Load this file anyway?"});
    QVERIFY(noIsDefault);
    QVERIFY(portClosedWhileAsked);
    QCOMPARE(LoadState, lsReady);
    for (QPushButton* b : {form.btnLoad, form.btnClose, form.btnSetup})
        QVERIFY(b->isEnabled());
    if (loadAnyway) {
        sim.waitForFinished(10000);
        QCOMPARE(sim.report().value(QStringLiteral("outcome")).toString(),
                 QStringLiteral("acknowledged"));
    } else {
        sim.terminate();
        QCOMPARE(sim.report().value(QStringLiteral("received_count")).toInt(), 0);
    }
    QVERIFY(form.close());
}

QTEST_MAIN(TestAppLoad)
#include "tst_app_load.moc"
