// Signed firmware through tqxload-cli: release keys and signatures made by the real minisign
// program, loads against the device simulator. A refused file never reaches the device.
#include "cli_run.h"
#include "file_bytes.h"
#include "signing_fixture.h"
#include "sim_process.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using minisign_tool::Kind;

namespace {

// Each line is parsed on its own, and the empty piece after the last newline is skipped. A line
// that does not hold a JSON object still adds an empty object, so it counts when the number of
// records is checked.
QList<QJsonObject> jsonLines(const QByteArray& text) {
    QList<QJsonObject> objects;
    for (const QByteArray& line : text.split('\n')) {
        if (!line.isEmpty()) {
            objects << QJsonDocument::fromJson(line).object();
        }
    }
    return objects;
}

// The first event of that name wins. When there is none the result is an empty object, whose
// lookups give empty text and false, so the caller's comparisons decide what a missing event
// means.
QJsonObject eventNamed(const QList<QJsonObject>& events, const QString& name) {
    for (const QJsonObject& e : events) {
        if (e.value("event").toString() == name) {
            return e;
        }
    }
    return {};
}

} // namespace

// One folder and one fixture serve all rows, while each row writes its own fw.s19 and signature,
// starts its own simulator and begins without a log. The rows share file names, so they must run
// one after another.
class TstCliSignature : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    minisign_tool::SigningFixture signing_;

private slots:
    // Qt Test runs this once before the table rows, and a failure here keeps them from running.
    void initTestCase() {
        QVERIFY(dir_.isValid());
        const QString problem = signing_.setUp(dir_.path());
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        // Writing no bytes counts as success, since write() returns 0 and the size is 0; opening
        // the file is what creates it.
        QVERIFY(writeFile(dir_.filePath("empty.ini"), {}));
    }

    // Each row fixes the whole verdict: exit code 0 for a load that goes through and 3 for a
    // refusal, together with the state and the words that must come with it.
    void signedLoads_data() {
        QTest::addColumn<QString>("keys");   // "release", "none", "missing" (a key file not there)
        QTest::addColumn<QString>("signer"); // "release", "other", "" (no signature file)
        QTest::addColumn<bool>("legacy");
        QTest::addColumn<QString>("tamper"); // "byte", "comment" or ""
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("state"); // the file event's signature state; "": no event
        QTest::addColumn<QString>("told");  // a part of stderr; "<other>": the other key's id

        QTest::newRow("signed: loads") << "release"
                                       << "release" << false << "" << 0 << "valid"
                                       << "signed with trusted key";
        QTest::newRow("legacy signature: loads") << "release"
                                                 << "release" << true << "" << 0 << "valid"
                                                 << "signed with trusted key";
        QTest::newRow("one byte changed: refused")
            << "release"
            << "release" << false << "byte" << 3 << "bad-signature"
            << "signature over the file does not match";
        QTest::newRow("another key: refused, naming it")
            << "release"
            << "other" << false << "" << 3 << "unknown-key"
            << "<other>";
        QTest::newRow("trusted comment changed: refused")
            << "release"
            << "release" << false << "comment" << 3 << "bad-comment"
            << "global signature over the trusted comment";
        QTest::newRow("no signature file: refused") << "release"
                                                    << "" << false << "" << 3 << "none"
                                                    << "is not signed";
        QTest::newRow("no keys, no signature: loads as before") << "none"
                                                                << "" << false << "" << 0 << "none"
                                                                << "";
        // Without trusted keys a signature is reported but does not decide: the same signer gives
        // exit code 3 above, where a release key is trusted, and 0 here.
        QTest::newRow("no keys, signed: loads, signature reported")
            << "none"
            << "other" << false << "" << 0 << "unknown-key"
            << "<other>";
        QTest::newRow("trusted key file not there: refused") << "missing"
                                                             << "release" << false << "" << 3 << ""
                                                             << "cannot be used";
    }
    void signedLoads() {
        QFETCH(QString, keys);
        QFETCH(QString, signer);
        QFETCH(bool, legacy);
        QFETCH(QString, tamper);
        QFETCH(int, exitCode);
        QFETCH(QString, state);
        QFETCH(QString, told);
        // From here on told holds the key's real id where the row had a placeholder such as
        // <other>.
        told = signing_.withKeyIds(told);

        const QString fw = dir_.filePath(QStringLiteral("fw.s19"));
        const QString sig = fw + QStringLiteral(".minisig");
        // Signing comes before the tampering below, so the signature still covers the bytes and
        // the comment as they were first written.
        QVERIFY(signing_.writeSigned(
            fw, readFile(QStringLiteral(TQX_TEST_DATA "/sample-firmware.s19")), signer,
            QStringLiteral("tqx520 v2.10 release"), legacy ? Kind::Legacy : Kind::Prehashed));
        if (tamper == u"byte") {
            // Still a sound file (an empty line after the end record): only the signature
            // can tell.
            QByteArray bytes = readFile(fw);
            // The index below relies on this ending: with CR LF last, size() - 2 is the CR.
            // Changing it to LF turns "\r\n" into "\n\n" and leaves the length as it was.
            QVERIFY(bytes.endsWith("\r\n"));
            bytes[bytes.size() - 2] = '\n';
            QVERIFY(writeFile(fw, bytes));
        } else if (tamper == u"comment") {
            // Only the signature file changes. The firmware still matches its own signature, so
            // the check of the trusted comment is the one that must fail.
            QVERIFY(writeFile(sig, readFile(sig).replace("v2.10", "v2.11")));
        }
        // With "none" the list stays empty and no --trusted-key is passed at all, which differs
        // from passing a key file that is not there.
        QStringList keyArgs;
        if (keys == u"release") {
            keyArgs << "--trusted-key" << signing_.release.publicKeyFile;
        } else if (keys == u"missing") {
            keyArgs << "--trusted-key" << dir_.filePath("absent.pub");
        }

        // The simulator has to run first, because start() returns the device name that the command
        // line needs.
        SimProcess sim;
        const QString device = sim.start({"--timeout", "20"});
        QVERIFY2(!device.isEmpty(), qPrintable(sim.readStandardError()));
        const QString log = dir_.filePath(QStringLiteral("loads.jsonl"));
        // Records of an earlier row would upset the count of one below. The result is ignored, as
        // the first row has no log to remove.
        QFile::remove(log);
        const CliRun run =
            runCli(QStringList{"--json", "--settings", dir_.filePath("empty.ini"), "--device",
                               device, "--trace", dir_.filePath("signed.trc"), "--log", log}
                   << keyArgs << fw);
        // runCli() gives -1 for a crash or a run longer than 30 s, so neither can pass for a
        // refusal with 3.
        QCOMPARE(run.exitCode, exitCode);

        const QList<QJsonObject> events = jsonLines(run.out);
        const QJsonObject signature = eventNamed(events, "file").value("signature").toObject();
        QCOMPARE(signature.value("state").toString(), state);
        if (!state.isEmpty()) {
            QCOMPARE(signature.value("trusted").toBool(), state == u"valid");
            // The expected id is the signer's, not the trusted key's: in the row signed by "other"
            // under a trusted release key, key_id must name the other key.
            const QString id = signer.isEmpty() ? QString() : signing_.key(signer).id;
            QCOMPARE(signature.value("key_id").toString(), id);
        }
        // Told in words: a refusal on stderr, other news in the event.
        QVERIFY2(run.err.contains(told.toUtf8()) ||
                     (exitCode == 0 && signature.value("message").toString().contains(told)),
                 run.err.constData());

        // Every load, refused or not, leaves its record; only a trusted signature is in it.
        const QList<QJsonObject> records = jsonLines(readFile(log));
        // This also guards records[0] below, since a failed QCOMPARE leaves the function.
        QCOMPARE(records.size(), 1);
        const QJsonValue recorded = records[0].value("firmware").toObject().value("signature");
        QCOMPARE(records[0].value("outcome").toString(),
                 exitCode == 0 ? QStringLiteral("confirmed") : QStringLiteral("file-problem"));
        if (state == u"valid") {
            QCOMPARE(recorded.toObject().value("key_id").toString(), signing_.release.id);
            QCOMPARE(recorded.toObject().value("trusted_comment").toString(),
                     QStringLiteral("tqx520 v2.10 release"));
        } else {
            // isNull() is true only for a null written in the record. A signature member left out
            // would give an undefined value and fail here.
            QVERIFY(recorded.isNull());
        }

        if (exitCode == 0) {
            // The simulator ends by itself after a complete load, and its report is read once it
            // has ended.
            QCOMPARE(sim.waitForFinished(10000), 0);
            QCOMPARE(sim.report().value("outcome").toString(), QStringLiteral("acknowledged"));
        } else {
            // The port was never opened: not even the wake-up reached the device.
            sim.terminate();
            // The outcome is compared before the count, because toInt() gives 0 for a missing
            // member too; "interrupted" shows that there is a real report behind that 0.
            QCOMPARE(sim.report().value("outcome").toString(), QStringLiteral("interrupted"));
            QCOMPARE(sim.report().value("received_count").toInt(), 0);
        }

        // --check gives the same verdict without a device.
        const CliRun check = runCli(QStringList{"--check", fw} << keyArgs);
        QCOMPARE(check.exitCode, exitCode);
        QVERIFY2(check.out.contains(told.toUtf8()) || check.err.contains(told.toUtf8()),
                 check.out.constData());
    }
};

// Makes a main() with a QCoreApplication, so no display is needed. The .moc include after it is
// required because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TstCliSignature)
#include "tst_cli_signature.moc"
