// The window with trusted release keys in its site folder: a signed release loads and its
// signer is shown and recorded; anything else is refused in a box that only says OK, before
// the port is opened, and recorded as refused. Keys and signatures come from the real
// minisign program.
//
// With TQX_SHOT_DIR set, the refusal is also saved as PNG screenshots there (run under Xvfb
// with QT_QPA_PLATFORM=xcb to see the real screen).
#include "load/load_state.h"
#include "main_form.h"
#include "record/load_log.h"
#include "settings/file_locations.h"
#include "settings/loader_settings.h"
#include "signing_fixture.h"
#include "sim_process.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QTextDocumentFragment>
#include <QTimer>
#include <QtTest>

using namespace tqx;

namespace {

// Takes the log as one JSON object per line and parses the last one. If the log can't be opened,
// the result is an empty object, whose missing outcome then fails the caller's comparison.
QJsonObject lastRecord() {
    QFile log(defaultLoadLogPath(traceFilePath()));
    if (!log.open(QIODevice::ReadOnly)) {
        return {};
    }
    // Trimming removes the final newline; otherwise the last piece of the split would be empty.
    return QJsonDocument::fromJson(log.readAll().trimmed().split('\n').constLast()).object();
}

void saveShots(QMessageBox* box, const QString& name) {
    const QString folder = qEnvironmentVariable("TQX_SHOT_DIR");
    if (folder.isEmpty()) {
        return;
    }
    // Once the window manager shows it; the watcher that called here waits meanwhile.
    static bool busy = false;
    // The waits in this function run the event loop, so it can be entered again from there; a call
    // that arrives during the 300 ms pause finds busy set and leaves without saving.
    if (busy || !QTest::qWaitForWindowExposed(box)) {
        return;
    }
    busy = true;
    QTest::qWait(300);
    busy = false;
    // grab() renders the box alone, whereas grabWindow(0) below takes the whole screen with
    // whatever surrounds or covers the box.
    box->grab().save(folder + QLatin1Char('/') + name + QStringLiteral("-box.png"));
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        screen->grabWindow(0).save(folder + QLatin1Char('/') + name +
                                   QStringLiteral("-screen.png"));
    }
}

} // namespace

// One folder and one set of keys serve all rows: initTestCase prepares them once, and each row
// then rewrites or removes the same firmware file before it starts its own simulator and window.
class TestAppSignature : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    // Declared after dir_, whose path it is set up with, so it is destroyed before the folder is
    // removed.
    minisign_tool::SigningFixture signing_;

private slots:
    void initTestCase() {
        QVERIFY(dir_.isValid());
        const QString problem = signing_.setUp(dir_.path());
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        // The site folder holds the release key only.
        QVERIFY(signing_.trustedKeysFolder(dir_.filePath(QStringLiteral("site"))));
    }
    // Qt Test runs this after each row, even one that failed halfway, so neither the settings file
    // nor a load state other than lsReady carries over into the next row.
    void cleanup() {
        QFile::remove(settingsFilePath());
        LoadState = lsReady;
    }

    // Bracketed words are placeholders. The test passes the refusal through withKeyIds and puts
    // the real path in place of <firmware>; <missing> in the signer column stands for no firmware
    // file at all.
    void onlySignedReleasesLoad_data() {
        QTest::addColumn<QString>("signer");  // "release", "other" or "" (no signature)
        QTest::addColumn<QString>("refusal"); // a part of the box's text; empty: no box
        QTest::newRow("release key: loads") << "release"
                                            << "";
        QTest::newRow("another key: refused") << "other"
                                              << "is signed with key <other>";
        QTest::newRow("no signature: refused, naming the signature looked for")
            << ""
            << "is not signed: there is no <firmware>.minisig beside it";
        QTest::newRow("missing file: refused before the port opens") << "<missing>"
                                                                     << "File not found";
    }
    void onlySignedReleasesLoad() {
        QFETCH(QString, signer);
        QFETCH(QString, refusal);
        refusal = signing_.withKeyIds(refusal);
        const QString firmware = dir_.filePath(QStringLiteral("tqx520.s19"));
        refusal.replace(QStringLiteral("<firmware>"), firmware);
        // Earlier rows left a firmware file and perhaps a signature at this same path, so both
        // have to go for the file to be really missing.
        if (signer == u"<missing>") {
            QFile::remove(firmware);
            QFile::remove(firmware + ".minisig");
        } else {
            QVERIFY(signing_.writeSigned(firmware,
                                         "S00600004844521B\r\nS1070000DEADBEEFC0\r\nS9030000FC\r\n",
                                         signer, QStringLiteral("tqx520 v2.10")));
        }
        SimProcess sim;
        const QString device = sim.start({"--lines", "3", "--timeout", "30"});
        QVERIFY2(!device.isEmpty(), qPrintable(sim.readStandardError()));
        {
            // Written before the window is created, so that the firmware's path and the port are
            // there for it to read. COM1 is mapped to the device path the simulator has just
            // reported.
            QFile ini(settingsFilePath());
            QVERIFY(ini.open(QIODevice::WriteOnly));
            ini.write("[Settings]\r\nPort=1\r\nBaudRate=115200\r\nFilename=" +
                      QFile::encodeName(firmware) +
                      "\r\n[Ports]\r\nCOM1=" + QFile::encodeName(device) + "\r\n");
        }
        TMainForm form;
        form.setTrustedKeysFolder(dir_.filePath(QStringLiteral("site")));
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));

        QStringList boxes;
        QMessageBox* seen = nullptr;
        bool onlyOk = false;
        bool portClosedWhileShown = false;
        QTimer watcher;
        watcher.setInterval(10);
        // click() on the Load button returns only when the load or the refusal is over, so a modal
        // box has to be inspected and closed by a timer firing inside the box's own event loop.
        // Without it the test would hang at the first box.
        connect(&watcher, &QTimer::timeout, this, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (box == nullptr || box == seen) // the same box, while its screenshot is taken
                return;
            seen = box;
            // Rich text is reduced to its plain words, since tags or escaped characters in the
            // HTML could break the search for the refusal text.
            boxes << (box->textFormat() == Qt::RichText
                          ? QTextDocumentFragment::fromHtml(box->text()).toPlainText()
                          : box->text());
            // A lone OK button proves that the person is offered no way to load the file anyway.
            onlyOk = box->buttons().size() == 1 && box->button(QMessageBox::Ok);
            // Sampled while the box is still up: after the click the port would be closed in any
            // case, which would prove nothing about the order.
            portClosedWhileShown = !form.ComPort->Open() && LoadState == lsReady;
            saveShots(box, QStringLiteral("signature-refused"));
            box->button(QMessageBox::Ok)->click();
        });
        watcher.start();
        form.btnLoad->click();
        watcher.stop();

        const QJsonObject record = lastRecord();
        const QJsonValue recorded =
            record.value(QStringLiteral("firmware")).toObject().value(QStringLiteral("signature"));
        if (refusal.isEmpty()) {
            QCOMPARE(boxes, QStringList{});
            QVERIFY2(form.edFileName->toolTip().contains(
                         QStringLiteral("signed with trusted key %1: tqx520 v2.10")
                             .arg(signing_.release.id)),
                     qPrintable(form.edFileName->toolTip()));
            // The simulator's report is compared once its process has had up to 10 s to end, as it
            // may still be finishing when click() returns.
            sim.waitForFinished(10000);
            QCOMPARE(sim.report().value(QStringLiteral("outcome")).toString(),
                     QStringLiteral("acknowledged"));
            QCOMPARE(record.value(QStringLiteral("outcome")).toString(),
                     QStringLiteral("confirmed"));
            QCOMPARE(recorded.toObject().value(QStringLiteral("key_id")).toString(),
                     signing_.release.id);
        } else {
            QCOMPARE(boxes.size(), 1);
            QVERIFY2(boxes[0].contains(refusal) && boxes[0].contains("Nothing was sent"),
                     qPrintable(boxes[0]));
            QVERIFY(onlyOk);
            QVERIFY(portClosedWhileShown);
            // Nothing was sent, so the simulator is stopped here instead of being left to wait for
            // data; its report must then show that not one byte came in.
            sim.terminate();
            QCOMPARE(sim.report().value(QStringLiteral("received_count")).toInt(), 0);
            QCOMPARE(record.value(QStringLiteral("outcome")).toString(),
                     QStringLiteral("file-problem"));
            QVERIFY(record.value(QStringLiteral("message")).toString().contains(refusal));
            // Only an explicit JSON null passes: a missing key gives an undefined value, for which
            // isNull() is false. The record of a refused load must therefore still hold a firmware
            // object with a signature entry set to null, even when the file does not exist.
            QVERIFY(recorded.isNull());
        }
        QVERIFY(form.close());
    }
};

QTEST_MAIN(TestAppSignature)
#include "tst_app_signature.moc"
