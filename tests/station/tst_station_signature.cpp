// A station with trusted release keys: TrustedKey= in the slots file, signed releases loaded
// and everything else failed before its unit is touched, the signer on the row and in the
// record. Keys and signatures come from the real minisign program.
#include "config/slots_file.h"
#include "run/firmware_gate.h"
#include "run/station.h"
#include "signing_fixture.h"
#include "sim_process.h"
#include "station_fixture.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <functional>
#include <sys/stat.h>
#include <vector>

using namespace tqx;
using namespace tqx::station;
using namespace station_fixture;

class TstStationSignature : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    minisign_tool::SigningFixture signing_;

private slots:
    void initTestCase() {
        QVERIFY(dir_.isValid());
        const QString problem = signing_.setUp(dir_.path());
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
    }

    // TrustedKey may be given once per key, is taken from the file's folder when relative,
    // and survives the window's rewrite of the file (a lost key would be a lost policy).
    void trustedKeysInTheSlotsFile_data() {
        QTest::addColumn<QByteArray>("station"); // the [Station] section's keys
        QTest::addColumn<QStringList>("keys");   // relative to the file's folder
        QTest::addColumn<QString>("error");
        QTest::newRow("two keys") << QByteArray("TrustedKey=keys/a.pub\nTrustedKey=/etc/b.pub\n")
                                  << QStringList{"keys/a.pub", "/etc/b.pub"} << "";
        QTest::newRow("none") << QByteArray("Baud=38400\n") << QStringList{} << "";
        QTest::newRow("empty") << QByteArray("TrustedKey=\n") << QStringList{}
                               << "line 2: TrustedKey needs the path";
    }
    void trustedKeysInTheSlotsFile() {
        QFETCH(QByteArray, station);
        QFETCH(QStringList, keys);
        QFETCH(QString, error);
        const QString path = dir_.filePath(QStringLiteral("keys.ini"));
        QVERIFY(writeFile(path, "[Station]\n" + station + "[Slot1]\nDevice=/dev/a\n"));
        StationConfig config;
        const SlotsFileResult read = readSlotsFile(path, config);
        QVERIFY2(read.error.contains(error), qPrintable(read.error));
        QCOMPARE(read.error.isEmpty(), error.isEmpty());
        QStringList expected;
        for (const QString& key : keys) {
            expected << QDir(dir_.path()).absoluteFilePath(key);
        }
        QCOMPARE(config.trustedKeys, expected);
        if (error.isEmpty()) {
            QVERIFY(writeSlotsFile(path, config).isEmpty());
            StationConfig back;
            QVERIFY(readSlotsFile(path, back).error.isEmpty());
            QCOMPARE(back.trustedKeys, expected);
        }
    }

    // A key file that cannot be read would fail every slot: the station refuses to start.
    void unreadableKeyStopsTheStart() {
        const QString path = dir_.filePath(QStringLiteral("broken-key.ini"));
        QVERIFY(writeFile(path, "[Station]\nTrustedKey=absent.pub\n[Slot1]\nDevice=/dev/a\n"));
        QProcess station;
        station.start(QStringLiteral(TQX_STATION_PATH),
                      {"--headless", "--once", "--slots", path, "--firmware", path});
        QVERIFY(station.waitForFinished(10000));
        QCOMPARE(station.exitCode(), 64);
        QVERIFY(station.readAllStandardError().contains("absent.pub"));
    }

    // Each row: who signed the release; the slot's end, its row and its record. A refused
    // release never reaches the unit: the station itself refuses it, starting no loader.
    void signedReleasesOnly_data() {
        QTest::addColumn<QString>("signer"); // "release", "other", "" (no signature)
        QTest::addColumn<bool>("confirmed");
        QTest::addColumn<QString>("row"); // a part of the row's state text, shown as it is
        QTest::newRow("release key: loaded")
            << "release" << true << "confirmed, signed with trusted key <release>: v2.10";
        QTest::newRow("another key: failed before the port")
            << "other" << false << "fw.s19 is signed with key <other>, which is not a trusted key";
        QTest::newRow("unsigned: failed before the port") << "" << false << "fw.s19 is not signed";
    }
    void signedReleasesOnly() {
        QFETCH(QString, signer);
        QFETCH(bool, confirmed);
        QFETCH(QString, row);
        row = signing_.withKeyIds(row);
        const QString firmware = QDir(dir_.path()).filePath(QStringLiteral("fw.s19"));
        QVERIFY(signing_.writeSigned(firmware, sRecords(50), signer, QStringLiteral("v2.10")));
        SimProcess sim;
        const QString device = sim.start({"--rate", "115200", "--timeout", "20"});
        QVERIFY(!device.isEmpty());
        StationConfig config;
        config.firmware = firmware;
        config.traceFolder = dir_.path();
        config.logPath = dir_.filePath(QStringLiteral("signed.jsonl"));
        QFile::remove(config.logPath);
        config.trustedKeys = {signing_.release.publicKeyFile};
        config.slotList = {SlotConfig{"Bench A", device, std::nullopt, false}};
        Station station(config, QStringLiteral(TQX_CLI_PATH));
        QSignalSpy idle(&station, &Station::idle);
        QCOMPARE(station.loadAll(), confirmed ? 1 : 0);
        if (confirmed) {
            QVERIFY(idle.wait(30000));
        }

        QCOMPARE(station.slot(0).state, confirmed ? SlotState::Confirmed : SlotState::Failed);
        QVERIFY2(slotStateText(station.slot(0)).contains(row),
                 qPrintable(slotStateText(station.slot(0))));
        const QList<QJsonObject> records = logRecords(config.logPath);
        QCOMPARE(records.size(), 1);
        const QJsonObject& r = records.constFirst();
        QCOMPARE(r.value("outcome").toString(),
                 confirmed ? QStringLiteral("confirmed") : QStringLiteral("file-problem"));
        const QJsonValue recorded = r.value("firmware").toObject().value("signature");
        QCOMPARE(recorded.toObject().value("key_id").toString(),
                 confirmed ? signing_.release.id : QString());
        QCOMPARE(recorded.isNull(), !confirmed);

        sim.terminate();
        if (!confirmed) {
            QCOMPARE(sim.report().value("received_count").toInt(), 0);
        }
    }

    // The verdict follows the signature and the keys, not the firmware's own stamp: each step
    // changes it at the next look while the firmware is never touched.
    void verdictFollowsSignatureAndKeys() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString firmware = dir.filePath(QStringLiteral("fw.s19"));
        QVERIFY(signing_.writeSigned(firmware, sRecords(20), u"release", QStringLiteral("v2.11")));
        const QString signature = firmware + QStringLiteral(".minisig");
        const QString kept = dir.filePath(QStringLiteral("kept.minisig"));
        QVERIFY(QFile::rename(signature, kept));
        const QString key = dir.filePath(QStringLiteral("release.pub"));
        QVERIFY(signing_.copyKey(u"release", key));
        const QByteArray keyName = QFile::encodeName(key);
        const QFileInfo before(firmware);

        struct Step {
            const char* what;
            std::function<bool()> act;
            QString told; // a part of the problem, or empty: loads may start
        };
        const std::vector<Step> steps{
            {"unsigned", [] { return true; }, QStringLiteral("is not signed")},
            {"signature put beside it", [&] { return QFile::copy(kept, signature); }, QString()},
            {"signature taken away", [&] { return QFile::remove(signature); },
             QStringLiteral("is not signed")},
            {"signature back", [&] { return QFile::copy(kept, signature); }, QString()},
            {"key made writable by all", [&] { return ::chmod(keyName.constData(), 0646) == 0; },
             QStringLiteral("may be changed by anyone")},
            {"key mended", [&] { return ::chmod(keyName.constData(), 0644) == 0; }, QString()},
            {"another key in its place",
             [&] { return QFile::remove(key) && QFile::copy(signing_.other.publicKeyFile, key); },
             QStringLiteral("not a trusted key")},
        };
        FirmwareGate gate;
        for (const Step& step : steps) {
            QVERIFY2(step.act(), step.what);
            const QString problem = gate.problem(firmware, {key});
            QVERIFY2(problem.contains(step.told), qPrintable(step.what + (": " + problem)));
            QVERIFY2(problem.isEmpty() == step.told.isEmpty(),
                     qPrintable(step.what + (": " + problem)));
        }
        const QFileInfo after(firmware);
        QCOMPARE(after.lastModified(), before.lastModified());
    }
};

QTEST_GUILESS_MAIN(TstStationSignature)
#include "tst_station_signature.moc"
