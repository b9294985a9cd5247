// Signed firmware: keys and signatures made by the real minisign program, judged by our own
// reader over libsodium.
#include "file_bytes.h"
#include "firmware/firmware_scan.h"
#include "firmware/minisign_signature.h"
#include "firmware/signature_check.h"
#include "firmware/trusted_keys.h"
#include "signing_fixture.h"
#include "sodium_signer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace tqx;
using minisign_tool::Kind;

namespace {

// Signature files are made by the minisign program through signing_, or by sodium_signer where a
// test needs content minisign will not sign, and are then judged by the code under test.
// scanFirmware gives the SignatureCheck, loadTrustedKeys the keys it is judged with, and
// recordedSignature what may enter a record. initTestCase must have filled signing_ before another
// slot uses its keys. Tests share dir_ under file names they rewrite, while trustedKeys makes a
// folder for each row because it changes owners and modes. kFirmware is the image the signing
// tests start from.
const QByteArray kFirmware = "S00600004844521B\r\nS1070000DEADBEEFC0\r\nS9030000FC\r\n";

} // namespace

class TstSignature : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    minisign_tool::SigningFixture signing_;

    // What loading the site folder tells a process that runs as nobody.
    static QString loadedAsNobody(const QString& folder) {
        // Dropping root cannot be undone in this process, so a forked child does it and sends the
        // load's error text back through the pipe.
        int out[2];
        if (::pipe(out) != 0) {
            return QStringLiteral("no pipe");
        }
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(out[0]);
            const passwd* nobody = ::getpwnam("nobody");
            // The group has to change first: once setuid has taken root's rights away, setgid
            // would be refused. Exit code 2 marks a child that could not become nobody.
            if (nobody == nullptr || ::setgid(nobody->pw_gid) != 0 ||
                ::setuid(nobody->pw_uid) != 0) {
                ::_exit(2);
            }
            const QByteArray error = loadTrustedKeys({}, folder).error.toUtf8();
            // With no error the text is empty, write returns 0, and that equals the size, so a
            // successful load ends with code 0. A short write ends with 3.
            const bool written =
                ::write(out[1], error.constData(), size_t(error.size())) == ssize_t(error.size());
            ::_exit(written ? 0 : 3);
        }
        ::close(out[1]);
        QByteArray told;
        char buffer[4096];
        ssize_t n = 0;
        // The loop ends when read returns 0, which happens only once every write end is closed.
        // That is why the parent closed its own copy first; otherwise it would wait for itself.
        while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) {
            told.append(buffer, n);
        }
        ::close(out[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
        // status goes into the text as waitpid stored it: on Linux _exit(2) reads as 512, the code
        // shifted up by eight bits.
        return QString::fromUtf8(told) + QStringLiteral(" (exit %1)").arg(status);
    }

    TrustedKeys keysOf(const QStringList& files) {
        const TrustedKeysLoad load = loadTrustedKeys(files, {});
        // QVERIFY returns without a value and cannot stand in a function that returns TrustedKeys,
        // so a key that fails to load aborts the program here.
        if (!load.error.isEmpty()) {
            qFatal("%s", qPrintable(load.error));
        }
        return load.keys;
    }

private slots:
    void initTestCase() {
        // When this slot fails, Qt Test runs none of the others, so they may take dir_ and both
        // key pairs for granted.
        QVERIFY(dir_.isValid());
        const QString problem = signing_.setUp(dir_.path());
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
    }

    // Our key id is the one minisign prints, digit for digit.
    void keyIdAsMinisignPrintsIt() {
        const auto parsed = parseMinisignKey(readFile(signing_.release.publicKeyFile));
        QVERIFY2(parsed.value, qPrintable(parsed.error));
        QCOMPARE(keyIdText(parsed.value->id), signing_.release.id);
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
        QTest::newRow("one byte changed")
            << true << "release" << false << "byte"
            << "bad-signature" << true << "signature over the file does not match";
        QTest::newRow("legacy, one byte changed")
            << true << "release" << true << "byte"
            << "bad-signature" << true << "signature over the file does not match";
        QTest::newRow("another file's signature")
            << true << "release" << false << "swap"
            << "bad-signature" << true << "signature over the file does not match";
        QTest::newRow("another key") << true << "other" << false << ""
                                     << "unknown-key" << true << "<other>";
        QTest::newRow("trusted comment changed")
            << true << "release" << false << "comment"
            << "bad-comment" << true << "global signature over the trusted comment";
        QTest::newRow("no signature file") << true << "" << false << ""
                                           << "none" << true << "is not signed";
        QTest::newRow("not a signature") << true << "release" << false << "garbage"
                                         << "unreadable" << true << "not a minisign signature";
        QTest::newRow("no keys, no signature") << false << "" << false << ""
                                               << "none" << false << "";
        // With no keys configured the state is still unknown-key, but refused stays false: it is
        // the configured keys that turn a signature into a requirement.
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
        // fw.s19 is reused by each row, so a row without a signer needs writeSigned to leave no
        // .minisig from the row before.
        QVERIFY(signing_.writeSigned(fw, kFirmware, signer, QStringLiteral("release 2.3"),
                                     legacy ? Kind::Legacy : Kind::Prehashed));
        if (tamper == u"byte") {
            QByteArray changed = kFirmware;
            // The first record takes 16 characters and CR LF, 18 bytes in all, so byte 25 is the
            // last address digit of the second record: 0000 becomes 000F. The length stays the
            // same, and the signature has to notice the change.
            changed[25] = 'F';
            QVERIFY(writeFile(fw, changed));
        } else if (tamper == u"comment") {
            QByteArray text = readFile(sig);
            // The firmware and its signature stay intact; only the global signature covers the
            // trusted comment. That is why this row ends in bad-comment and not in bad-signature.
            text.replace("release 2.3", "release 2.4");
            QVERIFY(writeFile(sig, text));
        } else if (tamper == u"swap") {
            const QString another = dir_.filePath(QStringLiteral("another.s19"));
            // Key and comment are the same as for fw.s19, so nothing but the signed content
            // differs. The removal before the copy is needed because QFile::copy refuses to
            // overwrite.
            QVERIFY(signing_.writeSigned(another, "S9030000FC\r\n", u"release",
                                         QStringLiteral("release 2.3")));
            QVERIFY(QFile::remove(sig) && QFile::copy(another + ".minisig", sig));
        } else if (tamper == u"garbage") {
            QVERIFY(writeFile(sig, "untrusted comment: x\nnot base64\n"));
        }

        const TrustedKeys trusted = keys ? keysOf({signing_.release.publicKeyFile}) : TrustedKeys{};
        const SignatureCheck check = scanFirmware(QFile::encodeName(fw), trusted).signature;
        QCOMPARE(QString::fromLatin1(signatureStateName(check.state)), state);
        QCOMPARE(check.refused(), refused);
        // Valid is the only state that counts as trusted. Not being refused is not enough: with no
        // keys configured the check passes without proving anything.
        QCOMPARE(check.trusted(), state == u"valid");
        message = signing_.withKeyIds(message);
        QVERIFY2(check.message.contains(message), qPrintable(check.message));
        // The key id comes from the signature file, so it is known even for a signature that does
        // not match, and absent when there is no file or it cannot be read.
        if (signer.isEmpty() || tamper == u"garbage") {
            QVERIFY(!check.keyId);
        } else {
            QCOMPARE(check.keyId.value_or(QString()), signing_.key(signer).id);
        }
        // Only what a trusted key signed goes into a record.
        const auto recorded = recordedSignature(check);
        QCOMPARE(recorded.has_value(), state == u"valid");
        if (recorded) {
            QCOMPARE(recorded->keyId, signing_.release.id);
            QCOMPARE(recorded->trustedComment, QStringLiteral("release 2.3"));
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
        QTest::newRow("untrusted comment without its space")
            << QByteArray("untrusted comment: ") << QByteArray("untrusted comment:") << false;
        QTest::newRow("no trusted comment prefix")
            << QByteArray("trusted comment: ") << QByteArray("comment: ") << false;
        QTest::newRow("unknown algorithm") << QByteArray("\nRU") << QByteArray("\nRX") << false;
        QTest::newRow("a line more")
            << QByteArray("release 2.3\n") << QByteArray("release 2.3\nmore\n") << false;
        // A minisign signature is 2 + 8 + 64 = 74 bytes, which base64 writes as 100 characters
        // with one = at the end. Removing it leaves 99, which a lenient decoder would still take.
        QTest::newRow("padding left off")
            << QByteArray("=\ntrusted") << QByteArray("\ntrusted") << false;
    }
    void signatureText() {
        QFETCH(QByteArray, from);
        QFETCH(QByteArray, to);
        QFETCH(bool, readable);
        const QString fw = dir_.filePath(QStringLiteral("text.s19"));
        QVERIFY(signing_.writeSigned(fw, kFirmware, u"release", QStringLiteral("release 2.3")));
        QByteArray text = readFile(fw + ".minisig");
        if (!from.isEmpty()) {
            // Without this check a pattern that does not occur would leave the file as it was, and
            // the row would judge an unaltered signature.
            QVERIFY(text.contains(from));
            text.replace(from, to);
        }
        const auto parsed = parseMinisignSignature(text);
        QCOMPARE(parsed.value.has_value(), readable);
        QCOMPARE(parsed.error.isEmpty(), readable);
        if (readable) {
            QVERIFY(parsed.value->prehashed);
            QCOMPARE(keyIdText(parsed.value->keyId), signing_.release.id);
            QCOMPARE(parsed.value->trustedComment, QByteArray("release 2.3"));
        }
    }

    // Where minisign's own rules draw a line, we draw the same one: each signature file is
    // judged by the real minisign and by us, and both must say the same. Comments minisign
    // will not sign are signed with a key of the test's own.
    void agreesWithMinisign_data() {
        QTest::addColumn<QByteArray>("untrusted"); // the whole first line
        QTest::addColumn<QByteArray>("comment");   // the trusted comment
        QTest::addColumn<QByteArray>("lineEnd");
        QTest::addColumn<int>("flip"); // a byte of the signature line's base64 changed, or -1
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QByteArray>("keyComment"); // the key file's first line, or as written
        // The prefix is 19 bytes with its trailing space. A line of 1022 bytes therefore carries
        // 1003 letters, and one of 1023 carries 1004; those rows stand on either side of the
        // limit.
        const QByteArray prefix = "untrusted comment: ";
        const QByteArray plain = prefix + "a test key";
        QTest::newRow("as signed")
            << plain << QByteArray("release 2.3") << QByteArray("\n") << -1 << true << QByteArray();
        QTest::newRow("CR LF line ends") << plain << QByteArray("release 2.3") << QByteArray("\r\n")
                                         << -1 << true << QByteArray();
        QTest::newRow("untrusted prefix without its space")
            << QByteArray("untrusted comment:x") << QByteArray("r") << QByteArray("\n") << -1
            << false << QByteArray();
        QTest::newRow("untrusted line of 1022 bytes")
            << prefix + QByteArray(1022 - prefix.size(), 'u') << QByteArray("r") << QByteArray("\n")
            << -1 << true << QByteArray();
        QTest::newRow("untrusted line of 1023 bytes")
            << prefix + QByteArray(1023 - prefix.size(), 'u') << QByteArray("r") << QByteArray("\n")
            << -1 << false << QByteArray();
        // Together with the 17 bytes of "trusted comment: " this makes a line of 8190 bytes, which
        // is still accepted; the next row is one byte over.
        QTest::newRow("trusted comment of 8173 bytes")
            << plain << QByteArray(8173, 't') << QByteArray("\n") << -1 << true << QByteArray();
        QTest::newRow("trusted comment of 8174 bytes")
            << plain << QByteArray(8174, 't') << QByteArray("\n") << -1 << false << QByteArray();
        // A CR is accepted only as part of the line end. In the next row the second CR can be read
        // as half of a CR LF, which still leaves one CR in the comment.
        QTest::newRow("CR inside the trusted comment")
            << plain << QByteArray("release\r2.3") << QByteArray("\n") << -1 << false
            << QByteArray();
        QTest::newRow("trusted comment ending in CR CR")
            << plain << QByteArray("\r\r") << QByteArray("\n") << -1 << false << QByteArray();
        // The explicit length is needed because the constructor would otherwise stop at the NUL: 7
        // + 1 + 3 = 11 bytes. Three octal digits keep the 2 of 2.3 out of the escape.
        QTest::newRow("NUL inside the trusted comment")
            << plain << QByteArray("release\0002.3", 11) << QByteArray("\n") << -1 << false
            << QByteArray();
        QTest::newRow("NUL inside the untrusted comment")
            << QByteArray("untrusted comment: a\000b", 22) << QByteArray("r") << QByteArray("\n")
            << -1 << false << QByteArray();
        QTest::newRow("key comment line of 1022 bytes")
            << plain << QByteArray("r") << QByteArray("\n") << -1 << true
            << prefix + QByteArray(1022 - prefix.size(), 'k');
        QTest::newRow("key comment line of 1023 bytes")
            << plain << QByteArray("r") << QByteArray("\n") << -1 << false
            << prefix + QByteArray(1023 - prefix.size(), 'k');
        // Base64 character 40 changes decoded byte 30, well past the algorithm and the key id in
        // bytes 0 to 9. The key is still recognised, and only the signature itself is wrong.
        QTest::newRow("a byte of the signature flipped")
            << plain << QByteArray("release 2.3") << QByteArray("\n") << 40 << false
            << QByteArray();
    }
    void agreesWithMinisign() {
        QFETCH(QByteArray, untrusted);
        QFETCH(QByteArray, comment);
        QFETCH(QByteArray, lineEnd);
        QFETCH(int, flip);
        QFETCH(bool, valid);
        QFETCH(QByteArray, keyComment);
        const sodium_signer::Key key(7);
        const QString pub = dir_.filePath(QStringLiteral("own.pub"));
        const QString fw = dir_.filePath(QStringLiteral("agree.s19"));
        const QString sig = fw + QStringLiteral(".minisig");
        QVERIFY(key.writePublicKey(pub) && writeFile(fw, kFirmware));
        if (!keyComment.isEmpty()) {
            // mid() starts at the line break, so only the comment line is exchanged and the key
            // line stays as written.
            const QByteArray text = readFile(pub);
            QVERIFY(writeFile(pub, keyComment + text.mid(text.indexOf('\n'))));
        }
        sodium_signer::Key::Signed how;
        how.untrustedLine = untrusted;
        how.trustedComment = comment;
        how.lineEnd = lineEnd;
        QByteArray text = key.signatureText(kFirmware, how);
        if (flip >= 0) {
            // The signature's base64 is the second line, hence the search for the first line
            // break. Writing A, or B where an A stands, always changes the character and keeps it
            // within the base64 alphabet.
            const qsizetype at = text.indexOf('\n') + 1 + flip;
            text[at] = text[at] == 'A' ? 'B' : 'A';
        }
        QVERIFY(writeFile(sig, text));

        QProcess minisign;
        // With -m and no signature named, minisign looks for the file's name plus .minisig, which
        // is where sig was written. -q keeps it quiet, and the exit code is the answer.
        minisign.start(QStringLiteral("minisign"),
                       {QStringLiteral("-V"), QStringLiteral("-q"), QStringLiteral("-p"), pub,
                        QStringLiteral("-m"), fw});
        // waitForFinished is also false when the program could not be started, so a machine
        // without minisign fails here and not with a puzzling verdict.
        QVERIFY2(minisign.waitForFinished(30000), "minisign is needed (scripts/setup)");
        QCOMPARE(minisign.exitStatus() == QProcess::NormalExit && minisign.exitCode() == 0, valid);

        const TrustedKeysLoad keys = loadTrustedKeys({pub}, {});
        // minisign judges the key file and the signature in one run, we judge them in two steps.
        // When our key reader already refuses, the row is done, provided minisign was expected to
        // refuse too.
        if (!keys.error.isEmpty()) {
            QVERIFY2(!valid, qPrintable(keys.error)); // the key file itself is refused
            return;
        }
        const SignatureCheck ours = scanFirmware(QFile::encodeName(fw), keys.keys).signature;
        QVERIFY2(ours.trusted() == valid, qPrintable(ours.message));
        // The global signature covers the signature bytes as well, so a flipped byte spoils both;
        // the file's signature has to be the one reported.
        if (flip >= 0) {
            QCOMPARE(ours.state, SignatureState::BadSignature); // not the comment's
        }
    }

    // An unverified comment can carry anything; what reaches a terminal, an event or a record
    // cannot steer any of them.
    void controlsInTheCommentAreShownEscaped_data() {
        QTest::addColumn<QString>("comment");
        QTest::addColumn<QString>("shown");
        QTest::newRow("ESC, a C0 control")
            << QStringLiteral("v2\x1b[2J") << QStringLiteral("v2\\x1b[2J");
        QTest::newRow("CSI, a C1 control")
            << QStringLiteral("v2\u009b2J") << QStringLiteral("v2\\x9b2J");
        // On a terminal that obeys the override, gpj.exe would read as exe.jpg.
        QTest::newRow("right-to-left override")
            << QStringLiteral("v2\u202egpj.exe") << QStringLiteral("v2\\u202egpj.exe");
        QTest::newRow("line separator")
            << QStringLiteral("v2\u2028fake line") << QStringLiteral("v2\\u2028fake line");
        QTest::newRow("plain text stays") << QStringLiteral("release 2.3 \u00e9t\u00e9")
                                          << QStringLiteral("release 2.3 \u00e9t\u00e9");
    }
    void controlsInTheCommentAreShownEscaped() {
        QFETCH(QString, comment);
        QFETCH(QString, shown);
        const sodium_signer::Key key(9);
        const QString pub = dir_.filePath(QStringLiteral("escape.pub"));
        const QString fw = dir_.filePath(QStringLiteral("escape.s19"));
        QVERIFY(key.writePublicKey(pub) && writeFile(fw, kFirmware));
        sodium_signer::Key::Signed how;
        how.trustedComment = comment.toUtf8();
        QVERIFY(writeFile(fw + ".minisig", key.signatureText(kFirmware, how)));
        // The same signature is judged without and with its key. trustedComment is filled both
        // times, so the escaping cannot depend on the comment having been verified.
        for (const bool trusted : {false, true}) {
            const SignatureCheck check =
                scanFirmware(QFile::encodeName(fw), trusted ? keysOf({pub}) : TrustedKeys{})
                    .signature;
            QCOMPARE(check.trusted(), trusted);
            QCOMPARE(check.trustedComment.value_or(QString()), shown);
            if (trusted) {
                QCOMPARE(recordedSignature(check)->trustedComment, shown);
            }
        }
    }

    // A legacy signature needs the whole file in memory: past the bound it is refused. The
    // file is sparse, so the test costs no disk.
    void legacySignatureHasABound() {
        const QString small = dir_.filePath(QStringLiteral("small.s19"));
        const QString big = dir_.filePath(QStringLiteral("big.s19"));
        QVERIFY(writeFile(small, kFirmware));
        // Signing a small file and placing the result beside the big one gives a legacy signature
        // by a trusted key. It does not fit the big file, but the size has to be refused first,
        // hence Unreadable and not BadSignature.
        QVERIFY(minisign_tool::sign(signing_.release, small, QStringLiteral("release 2.3"),
                                    Kind::Legacy, big + ".minisig"));
        QFile file(big);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QVERIFY(file.resize(kLegacySignedLimit + 1));
        file.close();
        const SignatureCheck check =
            scanFirmware(QFile::encodeName(big), keysOf({signing_.release.publicKeyFile}))
                .signature;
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
        // A site folder that does not exist is no error, just no keys; one that exists but is a
        // plain file or cannot be listed is an error, as the last rows show.
        QTest::newRow("folder not there") << "missing"
                                          << ""
                                          << "";
        QTest::newRow("broken key file in the folder") << "broken"
                                                       << ""
                                                       << "broken.pub";
        QTest::newRow("key file anyone may write") << "world"
                                                   << ""
                                                   << "may be changed by anyone";
        QTest::newRow("two keys with one id") << "clash"
                                              << ""
                                              << "same id";
        QTest::newRow("named file not there") << "absent"
                                              << ""
                                              << "File not found";
        QTest::newRow("named key in a folder anyone may write") << "open folder"
                                                                << ""
                                                                << "and anyone (owner";
        QTest::newRow("key file its group may write") << "group"
                                                      << ""
                                                      << "may be changed by its group";
        // Whoever owns a key or a folder on its way may put their own key there.
        QTest::newRow("key owned by another user") << "nobody's key"
                                                   << ""
                                                   << "belongs to nobody";
        QTest::newRow("folder owned by another user") << "nobody's folder"
                                                      << ""
                                                      << "belongs to nobody";
        QTest::newRow("site folder owned by another user") << "nobody's site"
                                                           << ""
                                                           << "belongs to nobody";
        QTest::newRow("folder its group may write") << "group folder"
                                                    << ""
                                                    << "may be changed by its group";
        QTest::newRow("key in /tmp owned by another user") << "nobody in tmp"
                                                           << ""
                                                           << "belongs to nobody";
        QTest::newRow("link to a key in another user's folder") << "link"
                                                                << ""
                                                                << "belongs to nobody";
        QTest::newRow("root's 0644 key in root's 0755 folders") << "root's"
                                                                << "release"
                                                                << "";
        QTest::newRow("site path is a plain file") << "file"
                                                   << ""
                                                   << "is not a folder";
        QTest::newRow("site folder that cannot be listed") << "unlistable"
                                                           << ""
                                                           << "cannot be listed";
    }
    void trustedKeys() {
        QFETCH(QString, setup);
        QFETCH(QString, keys);
        QFETCH(QString, error);
        QTemporaryDir site;
        QVERIFY(site.isValid());
        QStringList files;
        const auto copyKey = [&](QStringView signer, const QString& name) {
            return signing_.copyKey(signer, site.filePath(name));
        };
        // Rows that leave folder alone load from the row's temporary folder. Where it is cleared,
        // only the named files count.
        QString folder = site.path();
        const passwd* nobody = ::getpwnam("nobody");
        // Only rows in this list may use nobody below: giveToNobody reads through the pointer
        // without asking, and the skip is what guards it.
        const bool needsRoot = setup.contains(u"nobody") || setup == u"link" ||
                               setup == u"root's" || setup == u"group folder";
        if (needsRoot && (::getuid() != 0 || nobody == nullptr)) {
            QSKIP("giving files to another user needs root and the user nobody");
        }
        const auto giveToNobody = [&](const QString& path) {
            return ::chown(QFile::encodeName(path).constData(), nobody->pw_uid, nobody->pw_gid) ==
                   0;
        };
        const auto mode = [](const QString& path, mode_t m) {
            return ::chmod(QFile::encodeName(path).constData(), m) == 0;
        };
        // Rows that name one key, in a folder of the row's own under the site.
        const QString sub = site.filePath(QStringLiteral("sub"));
        const QString subKey = sub + QStringLiteral("/release.pub");
        // The starting point is root's own 0755 folder and 0644 key, which the row "root's"
        // expects to be accepted. Rows such as "nobody's key" then change one owner, so the
        // refusal can be put down to that change.
        if (needsRoot) {
            QVERIFY(QDir(site.path()).mkdir(QStringLiteral("sub")) && mode(sub, 0755) &&
                    copyKey(u"release", QStringLiteral("sub/release.pub")) && mode(subKey, 0644));
            folder.clear();
        }
        QTemporaryFile tmpKey(QDir::tempPath() + QStringLiteral("/tqx-XXXXXX.pub"));
        if (setup == u"folder") {
            QVERIFY(copyKey(u"release", "release.pub") && copyKey(u"other", "other.pub"));
            QVERIFY(writeFile(site.filePath("README"), "not a key"));
        } else if (setup == u"missing") {
            folder = site.filePath("nothing-here");
        } else if (setup == u"broken") {
            // A good key lies beside the broken one, and the load must still fail. AAAA decodes to
            // three bytes, too few for a key.
            QVERIFY(copyKey(u"release", "release.pub"));
            QVERIFY(writeFile(site.filePath("broken.pub"), "untrusted comment: x\nAAAA\n"));
        } else if (setup == u"world") {
            QVERIFY(copyKey(u"release", "release.pub"));
            QVERIFY(QFile::setPermissions(site.filePath("release.pub"),
                                          QFile::permissions(site.filePath("release.pub")) |
                                              QFileDevice::WriteOther));
        } else if (setup == u"clash") {
            // The same id before another public key.
            QByteArray text = readFile(signing_.release.publicKeyFile);
            const qsizetype line = text.indexOf('\n') + 1;
            // A minisign public key is 42 bytes: 2 for the algorithm, 8 for the id and 32 for the
            // key itself, from byte 10 on. Byte 20 lies in the last part, so flipping its lowest
            // bit gives another key with the same id. The altered one comes from the site folder
            // and the genuine one by name.
            QByteArray bytes = QByteArray::fromBase64(text.mid(line).trimmed());
            bytes[20] = char(bytes[20] ^ 1);
            QVERIFY(writeFile(site.filePath("forged.pub"), text.left(line) + bytes.toBase64()));
            files << signing_.release.publicKeyFile;
        } else if (setup == u"absent") {
            files << site.filePath("absent.pub");
        } else if (setup == u"open folder") {
            QVERIFY(QDir(site.path()).mkdir("open"));
            QVERIFY(::chmod(QFile::encodeName(site.filePath("open")).constData(), 0777) == 0);
            QVERIFY(copyKey(u"release", "open/release.pub"));
            files << site.filePath("open/release.pub");
            folder.clear();
        } else if (setup == u"group") {
            QVERIFY(copyKey(u"release", "release.pub"));
            const QByteArray key = QFile::encodeName(site.filePath("release.pub"));
            // A group of its own, not root's, whoever runs the test.
            QVERIFY(::getuid() != 0 || ::chown(key.constData(), 0, 1) == 0);
            QVERIFY(::chmod(key.constData(), 0664) == 0);
        } else if (setup == u"nobody's key") {
            QVERIFY(giveToNobody(subKey));
            files << subKey;
        } else if (setup == u"nobody's folder") {
            // The key file itself still belongs to root; owning the folder is enough to replace
            // it.
            QVERIFY(giveToNobody(sub));
            files << subKey;
        } else if (setup == u"nobody's site") {
            QVERIFY(giveToNobody(sub));
            folder = sub;
        } else if (setup == u"group folder") {
            QVERIFY(::chown(QFile::encodeName(sub).constData(), 0, 1) == 0 && mode(sub, 0775));
            files << subKey;
        } else if (setup == u"nobody in tmp") {
            QVERIFY(tmpKey.open());
            // flush() brings the buffered bytes to the file, because the loader opens it by path
            // and not through tmpKey.
            QVERIFY(tmpKey.write(readFile(signing_.release.publicKeyFile)) > 0 && tmpKey.flush());
            QVERIFY(giveToNobody(tmpKey.fileName()));
            files << tmpKey.fileName();
        } else if (setup == u"link") {
            // The link lies in a folder of its own, while the folder of its target belongs to
            // nobody. A check of the link's own path alone would miss that.
            QVERIFY(giveToNobody(sub));
            QVERIFY(QDir(site.path()).mkdir(QStringLiteral("safe")));
            QVERIFY(QFile::link(subKey, site.filePath(QStringLiteral("safe/release.pub"))));
            files << site.filePath(QStringLiteral("safe/release.pub"));
        } else if (setup == u"root's") {
            files << subKey;
        } else if (setup == u"file") {
            folder = site.filePath("trusted-keys");
            QVERIFY(writeFile(folder, "not a folder"));
        } else if (setup == u"unlistable") {
            QVERIFY(QDir(site.path()).mkdir("keys"));
            QVERIFY(copyKey(u"release", "keys/release.pub"));
            folder = site.filePath("keys");
            // QTemporaryDir makes its folder for the owner only. Other users need 0755 to pass
            // through it, or the child would fail on the way and not at the listing.
            QVERIFY(::chmod(QFile::encodeName(site.path()).constData(), 0755) == 0);
            // 0311 sets the execute bit for all but no read bit, so the folder can be entered and
            // not listed.
            QVERIFY(::chmod(QFile::encodeName(folder).constData(), 0311) == 0);
            if (::getuid() == 0) {
                // Root lists anything: the look is taken as an ordinary user.
                const QString seen = loadedAsNobody(folder);
                QVERIFY2(seen.contains(error), qPrintable(seen));
                // Going on would load as root, whom the mode does not stop, so the row ends with
                // the child's answer.
                return;
            }
        }
        const TrustedKeysLoad load = loadTrustedKeys(files, folder);
        QVERIFY2(load.error.contains(error), qPrintable(load.error));
        // Makes up for contains(), which accepts whatever it is given when a row expects no error.
        QCOMPARE(load.error.isEmpty(), error.isEmpty());
        if (keys == u"both") {
            QVERIFY(load.keys.find(signing_.release.id.toULongLong(nullptr, 16)));
            QVERIFY(load.keys.find(signing_.other.id.toULongLong(nullptr, 16)));
        } else if (keys == u"release") {
            QVERIFY(load.keys.find(signing_.release.id.toULongLong(nullptr, 16)));
        } else if (error.isEmpty()) {
            // Only the row "folder not there" comes here: it expects no error and no keys.
            QVERIFY(load.keys.isEmpty());
        }
    }
};

// Runs the slots in the order of their declaration under a QCoreApplication, with initTestCase
// first.
QTEST_GUILESS_MAIN(TstSignature)
#include "tst_signature.moc"
