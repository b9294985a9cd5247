// Signed firmware: keys and signatures made by the real minisign program, judged by our own
// reader over libsodium.
#include "file_bytes.h"
#include "firmware/minisign_signature.h"
#include "firmware/signature_check.h"
#include "firmware/trusted_keys.h"
#include "minisign_tool.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace tqx;
using minisign_tool::KeyPair;
using minisign_tool::Kind;

namespace {

const QByteArray kFirmware = "S00600004844521B\r\nS1070000DEADBEEFC0\r\nS9030000FC\r\n";

} // namespace

class TstSignature : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    KeyPair release_;
    KeyPair other_;

    TrustedKeys keysOf(const QStringList& files) {
        const TrustedKeysLoad load = loadTrustedKeys(files, {});
        if (!load.error.isEmpty()) {
            qFatal("%s", qPrintable(load.error));
        }
        return load.keys;
    }

private slots:
    void initTestCase() {
        QVERIFY(dir_.isValid());
        const auto keys = minisign_tool::makeReleaseAndOther(dir_.path());
        QVERIFY2(keys, "minisign is needed (scripts/setup installs it)");
        release_ = keys->release;
        other_ = keys->other;
    }

    // Our key id is the one minisign prints, digit for digit.
    void keyIdAsMinisignPrintsIt() {
        const auto parsed = parseMinisignKey(readFile(release_.publicKeyFile));
        QVERIFY2(parsed.value, qPrintable(parsed.error));
        QCOMPARE(keyIdText(parsed.value->id), release_.id);
    }

    void verdict_data() {
        QTest::addColumn<bool>("keys");      // the release key is trusted
        QTest::addColumn<QString>("signer"); // "release", "other" or "" (no signature file)
        QTest::addColumn<bool>("legacy");
        QTest::addColumn<QString>("tamper"); // what happens after signing
        QTest::addColumn<QString>("state");
        QTest::addColumn<bool>("refused");
        QTest::addColumn<QString>("message"); // a part of it; "<other>": the other key's id

        QTest::newRow("prehashed, trusted key") << true << "release" << false << ""
                                                << "valid" << false << "release 2.3";
        QTest::newRow("legacy, trusted key") << true << "release" << true << ""
                                             << "valid" << false << "release 2.3";
        QTest::newRow("one byte changed") << true << "release" << false << "byte"
                                          << "bad-signature" << true << "does not match the file";
        QTest::newRow("legacy, one byte changed")
            << true << "release" << true << "byte"
            << "bad-signature" << true << "does not match the file";
        QTest::newRow("another file's signature")
            << true << "release" << false << "swap"
            << "bad-signature" << true << "does not match the file";
        QTest::newRow("another key") << true << "other" << false << ""
                                     << "unknown-key" << true << "<other>";
        QTest::newRow("trusted comment changed") << true << "release" << false << "comment"
                                                 << "bad-comment" << true << "trusted comment";
        QTest::newRow("no signature file") << true << "" << false << ""
                                           << "none" << true << "is not signed";
        QTest::newRow("not a signature") << true << "release" << false << "garbage"
                                         << "unreadable" << true << "not a minisign signature";
        QTest::newRow("changed after the file check")
            << true << "release" << false << "after check"
            << "unreadable" << true << "changed while it was checked";
        QTest::newRow("no keys, no signature") << false << "" << false << ""
                                               << "none" << false << "";
        QTest::newRow("no keys, signed: reported, not checked")
            << false << "other" << false << ""
            << "unknown-key" << false << "<other>";
    }
    void verdict() {
        QFETCH(bool, keys);
        QFETCH(QString, signer);
        QFETCH(bool, legacy);
        QFETCH(QString, tamper);
        QFETCH(QString, state);
        QFETCH(bool, refused);
        QFETCH(QString, message);

        const QString fw = dir_.filePath(QStringLiteral("fw.s19"));
        const QString sig = fw + QStringLiteral(".minisig");
        QFile::remove(sig);
        QVERIFY(writeFile(fw, kFirmware));
        if (!signer.isEmpty()) {
            QVERIFY(minisign_tool::sign(signer == u"release" ? release_ : other_, fw,
                                        QStringLiteral("release 2.3"),
                                        legacy ? Kind::Legacy : Kind::Prehashed));
        }
        QByteArray checked = QCryptographicHash::hash(kFirmware, QCryptographicHash::Sha256);
        if (tamper == u"byte") {
            QByteArray changed = kFirmware;
            changed[25] = 'F';
            QVERIFY(writeFile(fw, changed));
            checked = QCryptographicHash::hash(changed, QCryptographicHash::Sha256);
        } else if (tamper == u"comment") {
            QByteArray text = readFile(sig);
            text.replace("release 2.3", "release 2.4");
            QVERIFY(writeFile(sig, text));
        } else if (tamper == u"swap") {
            const QString another = dir_.filePath(QStringLiteral("another.s19"));
            QVERIFY(writeFile(another, "S9030000FC\r\n"));
            QVERIFY(minisign_tool::sign(release_, another, QStringLiteral("release 2.3")));
            QVERIFY(QFile::remove(sig) && QFile::copy(another + ".minisig", sig));
        } else if (tamper == u"garbage") {
            QVERIFY(writeFile(sig, "untrusted comment: x\nnot base64\n"));
        } else if (tamper == u"after check") {
            checked = QCryptographicHash::hash("what the check read", QCryptographicHash::Sha256);
        }

        const TrustedKeys trusted = keys ? keysOf({release_.publicKeyFile}) : TrustedKeys{};
        const SignatureCheck check =
            checkFirmwareSignature(QFile::encodeName(fw), trusted, checked);
        QCOMPARE(QString::fromLatin1(signatureStateName(check.state)), state);
        QCOMPARE(check.refused(), refused);
        QCOMPARE(check.trusted(), state == u"valid");
        message.replace(QStringLiteral("<other>"), other_.id);
        QVERIFY2(check.message.contains(message), qPrintable(check.message));
        if (signer.isEmpty() || tamper == u"garbage") {
            QVERIFY(!check.keyId);
        } else {
            QCOMPARE(check.keyId.value_or(QString()),
                     signer == u"release" ? release_.id : other_.id);
        }
        // Only what a trusted key signed goes into a record.
        const auto recorded = recordedSignature(check);
        QCOMPARE(recorded.has_value(), state == u"valid");
        if (recorded) {
            QCOMPARE(recorded->keyId, release_.id);
            QCOMPARE(recorded->trustedComment, QStringLiteral("release 2.3"));
            QCOMPARE(check.sha256, checked); // the bytes verified are the bytes checked
        }
    }

    // The reader takes what minisign writes, CR LF included, and nothing else.
    void signatureText_data() {
        QTest::addColumn<QByteArray>("from"); // replaced in a real signature file
        QTest::addColumn<QByteArray>("to");
        QTest::addColumn<bool>("readable");
        QTest::newRow("as written") << QByteArray() << QByteArray() << true;
        QTest::newRow("CR LF line ends") << QByteArray("\n") << QByteArray("\r\n") << true;
        QTest::newRow("no untrusted comment")
            << QByteArray("untrusted comment:") << QByteArray("comment:") << false;
        QTest::newRow("no trusted comment prefix")
            << QByteArray("trusted comment: ") << QByteArray("comment: ") << false;
        QTest::newRow("unknown algorithm") << QByteArray("\nRU") << QByteArray("\nRX") << false;
        QTest::newRow("a line more")
            << QByteArray("release 2.3\n") << QByteArray("release 2.3\nmore\n") << false;
        QTest::newRow("padding left off")
            << QByteArray("=\ntrusted") << QByteArray("\ntrusted") << false;
    }
    void signatureText() {
        QFETCH(QByteArray, from);
        QFETCH(QByteArray, to);
        QFETCH(bool, readable);
        const QString fw = dir_.filePath(QStringLiteral("text.s19"));
        QVERIFY(writeFile(fw, kFirmware));
        QVERIFY(minisign_tool::sign(release_, fw, QStringLiteral("release 2.3")));
        QByteArray text = readFile(fw + ".minisig");
        if (!from.isEmpty()) {
            QVERIFY(text.contains(from));
            text.replace(from, to);
        }
        const auto parsed = parseMinisignSignature(text);
        QCOMPARE(parsed.value.has_value(), readable);
        QCOMPARE(parsed.error.isEmpty(), readable);
        if (readable) {
            QVERIFY(parsed.value->prehashed);
            QCOMPARE(keyIdText(parsed.value->keyId), release_.id);
            QCOMPARE(parsed.value->trustedComment, QByteArray("release 2.3"));
        }
    }

    // An unverified comment can carry anything; what reaches a terminal or a record cannot
    // steer either.
    void controlBytesInTheCommentAreShownEscaped() {
        const QString fw = dir_.filePath(QStringLiteral("escape.s19"));
        QVERIFY(writeFile(fw, kFirmware));
        QVERIFY(minisign_tool::sign(other_, fw, QStringLiteral("v2\x1b[2J")));
        const SignatureCheck check = checkFirmwareSignature(QFile::encodeName(fw), {});
        QCOMPARE(check.trustedComment.value_or(QString()), QStringLiteral("v2\\x1B[2J"));
    }

    // A legacy signature needs the whole file in memory: past the bound it is refused, not
    // read. The file is sparse, so the test costs no disk.
    void legacySignatureHasABound() {
        const QString small = dir_.filePath(QStringLiteral("small.s19"));
        const QString big = dir_.filePath(QStringLiteral("big.s19"));
        QVERIFY(writeFile(small, kFirmware));
        QVERIFY(minisign_tool::sign(release_, small, QStringLiteral("release 2.3"), Kind::Legacy,
                                    big + ".minisig"));
        QFile file(big);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QVERIFY(file.resize(kLegacySignedLimit + 1));
        file.close();
        const SignatureCheck check =
            checkFirmwareSignature(QFile::encodeName(big), keysOf({release_.publicKeyFile}));
        QCOMPARE(check.state, SignatureState::Unreadable);
        QVERIFY2(check.message.contains("256 MiB"), qPrintable(check.message));
    }

    // Keys: from the site folder (*.pub only) and named files; any key that cannot be used
    // stops them all, naming the file.
    void trustedKeys_data() {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("keys");  // the ids loaded, or empty
        QTest::addColumn<QString>("error"); // a part of the problem, or empty
        QTest::newRow("folder: *.pub files, others ignored") << "folder"
                                                             << "both"
                                                             << "";
        QTest::newRow("folder not there") << "missing"
                                          << ""
                                          << "";
        QTest::newRow("broken key file in the folder") << "broken"
                                                       << ""
                                                       << "broken.pub";
        QTest::newRow("key file anyone may write") << "world"
                                                   << ""
                                                   << "anyone may change";
        QTest::newRow("two keys with one id") << "clash"
                                              << ""
                                              << "same id";
        QTest::newRow("named file not there") << "absent"
                                              << ""
                                              << "File not found";
    }
    void trustedKeys() {
        QFETCH(QString, setup);
        QFETCH(QString, keys);
        QFETCH(QString, error);
        QTemporaryDir site;
        QVERIFY(site.isValid());
        QStringList files;
        const auto copyKey = [&](const KeyPair& k, const QString& name) {
            return QFile::copy(k.publicKeyFile, site.filePath(name));
        };
        QString folder = site.path();
        if (setup == u"folder") {
            QVERIFY(copyKey(release_, "release.pub") && copyKey(other_, "other.pub"));
            QVERIFY(writeFile(site.filePath("README"), "not a key"));
        } else if (setup == u"missing") {
            folder = site.filePath("nothing-here");
        } else if (setup == u"broken") {
            QVERIFY(copyKey(release_, "release.pub"));
            QVERIFY(writeFile(site.filePath("broken.pub"), "untrusted comment: x\nAAAA\n"));
        } else if (setup == u"world") {
            QVERIFY(copyKey(release_, "release.pub"));
            QVERIFY(QFile::setPermissions(site.filePath("release.pub"),
                                          QFile::permissions(site.filePath("release.pub")) |
                                              QFileDevice::WriteOther));
        } else if (setup == u"clash") {
            // The same id before another public key.
            QByteArray text = readFile(release_.publicKeyFile);
            const qsizetype line = text.indexOf('\n') + 1;
            QByteArray bytes = QByteArray::fromBase64(text.mid(line).trimmed());
            bytes[20] = char(bytes[20] ^ 1);
            QVERIFY(writeFile(site.filePath("forged.pub"), text.left(line) + bytes.toBase64()));
            files << release_.publicKeyFile;
        } else if (setup == u"absent") {
            files << site.filePath("absent.pub");
        }
        const TrustedKeysLoad load = loadTrustedKeys(files, folder);
        QVERIFY2(load.error.contains(error), qPrintable(load.error));
        QCOMPARE(load.error.isEmpty(), error.isEmpty());
        if (keys == u"both") {
            QVERIFY(load.keys.find(release_.id.toULongLong(nullptr, 16)));
            QVERIFY(load.keys.find(other_.id.toULongLong(nullptr, 16)));
        } else if (error.isEmpty()) {
            QVERIFY(load.keys.isEmpty());
        }
    }
};

QTEST_GUILESS_MAIN(TstSignature)
#include "tst_signature.moc"
