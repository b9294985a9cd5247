// The station's window on the offscreen platform, against simulators: the rows follow the
// loads, the selected row's pane shows that slot's device, and closing while loading asks.
#include "sim_process.h"
#include "station_fixture.h"
#include "station_window.h"
#include "terminal_pane.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <functional>

using namespace tqx;
using namespace tqx::station;
using namespace station_fixture;

namespace {

// Answers the next modal message box with `button` once it is open; `seen` says it came.
void answerNextBox(QMessageBox::StandardButton button, bool* seen) {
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
}

QString screenText(const TTerminalPane* pane) {
    QString text;
    for (int r = 0; r < TerminalScreen::kRows; ++r) {
        text += QString::fromLatin1(pane->screen().row(r)).trimmed() + '\n';
    }
    return text;
}

} // namespace

class TstStationWindow : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    QString firmware_;

    StationConfig configFor(const QList<SlotConfig>& slotList) {
        StationConfig config;
        config.firmware = firmware_;
        config.traceFolder = dir_.path();
        config.logPath = dir_.filePath(QStringLiteral("window.jsonl"));
        config.slotList = slotList;
        return config;
    }

private slots:
    void initTestCase() {
        QVERIFY(dir_.isValid());
        firmware_ = dir_.filePath(QStringLiteral("fw.s19"));
        QVERIFY(writeFile(firmware_, sRecords(1500)));
    }

    void rowsFollowTheLoads() {
        SimProcess good;
        SimProcess silent;
        const QString goodDevice = good.start({"--rate", "115200"});
        const QString silentDevice = silent.start({"--ignore-load"});
        QVERIFY(!goodDevice.isEmpty() && !silentDevice.isEmpty());
        Station station(
            configFor({SlotConfig{"Bench A", goodDevice, std::nullopt, false},
                       SlotConfig{"Bench B", silentDevice, std::nullopt, false},
                       SlotConfig{"Bench C", dir_.filePath("absent"), std::nullopt, false}}),
            QStringLiteral(TQX_CLI_PATH));
        StationWindow window(station);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QTableWidget* table = window.table();
        QCOMPARE(table->rowCount(), 3);
        QCOMPARE(table->item(0, StationWindow::ColName)->text(), QStringLiteral("Bench A"));
        QVERIFY(table->item(2, StationWindow::ColDevice)->text().endsWith("not present"));

        window.loadAllButton()->click();
        QCOMPARE(table->item(0, StationWindow::ColState)->text(), QStringLiteral("loading"));
        QCOMPARE(table->item(2, StationWindow::ColState)->text(), QStringLiteral("idle"));
        auto* bar = qobject_cast<QProgressBar*>(table->cellWidget(0, StationWindow::ColProgress));
        QTRY_VERIFY_WITH_TIMEOUT(bar->value() > 0, 20000);
        QVERIFY(window.summary()->text().contains("in progress: 2"));

        QTRY_COMPARE_WITH_TIMEOUT(table->item(0, StationWindow::ColState)->text(),
                                  QStringLiteral("confirmed"), 30000);
        QTRY_COMPARE_WITH_TIMEOUT(table->item(1, StationWindow::ColState)->text(),
                                  QStringLiteral("failed: Timed out - please see Help"), 30000);
        QCOMPARE(bar->value(), 100);
        QCOMPARE(table->item(0, StationWindow::ColConfirmed)->text(), QStringLiteral("1"));
        QCOMPARE(table->item(1, StationWindow::ColFailed)->text(), QStringLiteral("1"));
        QCOMPARE(window.summary()->text(),
                 QStringLiteral("Units confirmed: 1    failed: 1    in progress: 0"));

        // Each row's pane shows its own device.
        table->setCurrentCell(0, 0);
        QCOMPARE(window.panes()->currentWidget(), window.paneFor(0));
        QVERIFY2(screenText(window.paneFor(0)).contains("file transfer..."),
                 qPrintable(screenText(window.paneFor(0))));
        QVERIFY(!screenText(window.paneFor(1)).contains("file transfer..."));
        QVERIFY(!screenText(window.paneFor(1)).trimmed().isEmpty());
        table->setCurrentCell(1, 0);
        QCOMPARE(window.panes()->currentWidget(), window.paneFor(1));

        if (qEnvironmentVariableIsSet("TQX_STATION_SCREENSHOT")) {
            window.grab().save(qEnvironmentVariable("TQX_STATION_SCREENSHOT"));
        }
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
            QCOMPARE(window.table()->item(0, StationWindow::ColState)->text(),
                     QStringLiteral("failed: not loaded: the load log %1 cannot be written (not a "
                                    "regular file)")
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
        QCOMPARE(window.table()->item(0, StationWindow::ColState)->text(),
                 QStringLiteral("confirmed, but its record could not be written (not a regular "
                                "file)"));
        QVERIFY2(window.summary()->text().endsWith(
                     QStringLiteral("1 record could not be written to %1: not a regular file")
                         .arg(config.logPath)),
                 qPrintable(window.summary()->text()));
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
};

QTEST_MAIN(TstStationWindow)
#include "tst_station_window.moc"
