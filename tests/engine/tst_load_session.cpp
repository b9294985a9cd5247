// The one load path before any port opens: what the session makes of the firmware file, with
// and without trusted keys, in the window's order and the command line's.
#include "file_bytes.h"
#include "process/wall_clock.h"
#include "session/load_session.h"
#include "sodium_signer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <QTimeZone>

using namespace tqx;

namespace {

// Each test builds a firmware file in a temporary folder, lays a signature and a key beside it
// where the row asks, runs one LoadSession through prepare(), and compares the verdict, the
// refusal text and the record. The functions ending in _data fill the rows that their namesakes
// read with QFETCH. verdictBeforeAnyPort shares one folder between its rows and so clears the
// firmware and its signature first; the other two tests make a folder for each row. kFirmware is
// the sound image the first two tests start from.
const QByteArray kFirmware = "S00600004844521B\r\nS1070000DEADBEEFC0\r\nS9030000FC\r\n";

// What this process has read through read() and its kin, from /proc; -1 when unknown.
qint64 bytesReadByThisProcess() {
    // The kernel's rchar counter adds up what read calls returned, cached pages included, so a
    // file served from the page cache still shows. A line such as "rchar: 4096" loses its first
    // six characters, is trimmed of the space, and gives 4096.
    QFile io(QStringLiteral("/proc/self/io"));
    if (!io.open(QIODevice::ReadOnly)) {
        return -1;
    }
    for (const QByteArray& line : io.readAll().split('\n')) {
        if (line.startsWith("rchar:")) {
            return line.mid(6).trimmed().toLongLong();
        }
    }
    return -1;
}

} // namespace

class TstLoadSession : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;

private slots:
    void verdictBeforeAnyPort_data() {
        QTest::addColumn<QString>("file");   // "good", "missing", or "damaged"
        QTest::addColumn<bool>("keys");      // a trusted key is configured (the file is signed)
        QTest::addColumn<bool>("window");    // a missing file is the load's to report
        QTest::addColumn<QString>("copyIn"); // "state": a usable folder; "blocked": none
        QTest::addColumn<int>("verdict");
        QTest::addColumn<QString>("told"); // a part of the refusal

        const int ready = int(FirmwareVerdict::Ready);
        const int refused = int(FirmwareVerdict::Refused);
        QTest::newRow("sound file") << "good" << false << false << "state" << ready << "";
        QTest::newRow("sound and signed") << "good" << true << false << "state" << ready << "";
        QTest::newRow("damaged: the person decides")
            << "damaged" << false << false << "state" << int(FirmwareVerdict::Problems) << "";
        // With no keys and the window policy set, an absent file is no refusal: NotThere comes
        // back with an empty refusal text, so a later stage can report it. Either a trusted key or
        // the command line's policy turns the same situation into Refused, as the next two rows
        // show.
        QTest::newRow("missing, window without keys: the load reports it")
            << "missing" << false << true << "state" << int(FirmwareVerdict::NotThere) << "";
        QTest::newRow("missing, window with keys: refused")
            << "missing" << true << true << "state" << refused << "File not found";
        QTest::newRow("missing, command line: refused")
            << "missing" << false << false << "state" << refused << "File not found";
        QTest::newRow("no room for the private copy")
            << "good" << false << false << "blocked" << refused
            << "No private copy of the firmware can be made";
        // Neither the firmware nor a signature exists here. The message must still speak of the
        // firmware and not of its absent signature, or the user would look for the wrong file.
        QTest::newRow("missing, keys, unsigned: told as missing")
            << "missing, unsigned" << true << false << "state" << refused << "File not found";
    }
    void verdictBeforeAnyPort() {
        QFETCH(QString, file);
        QFETCH(bool, keys);
        QFETCH(bool, window);
        QFETCH(QString, copyIn);
        QFETCH(int, verdict);
        QFETCH(QString, told);

        const QString fw = dir_.filePath(QStringLiteral("fw.s19"));
        // dir_ outlives the row, so a firmware file left by the row before would make a "missing"
        // row find one.
        QFile::remove(fw);
        QByteArray bytes = kFirmware;
        if (file == u"damaged") {
            // The second record's checksum is the complement of the low byte of its sum:
            // 07+DE+AD+BE+EF is 33F, which gives C0. Writing C1 breaks that record alone, as the
            // pattern with its CR LF occurs once in the file.
            bytes.replace("C0\r\n", "C1\r\n");
        }
        if (!file.startsWith(u"missing")) {
            QVERIFY(writeFile(fw, bytes));
        }
        QFile::remove(fw + ".minisig");
        TrustedKeysLoad trusted;
        if (keys) {
            const sodium_signer::Key key(3);
            const QString pub = dir_.filePath(QStringLiteral("release.pub"));
            QVERIFY(key.writePublicKey(pub));
            // The signature is written even when the firmware file is not, over the bytes it would
            // have had. So the row "missing, window with keys" has a signature with no file to go
            // with it, while "missing, unsigned" has neither.
            if (!file.endsWith(u"unsigned")) {
                QVERIFY(writeFile(fw + ".minisig", key.signatureText(bytes, {})));
            }
            trusted = loadTrustedKeys({pub}, {});
            QVERIFY2(trusted.error.isEmpty(), qPrintable(trusted.error));
        }
        QString copyFolder = dir_.filePath(QStringLiteral("state"));
        if (copyIn == u"blocked") {
            // A plain file where the folder should be: no copy can be made under it.
            QVERIFY(writeFile(dir_.filePath(QStringLiteral("blocked")), "a file"));
            copyFolder = dir_.filePath(QStringLiteral("blocked/state"));
        }

        const QDateTime askedAt(QDate(2026, 3, 2), QTime(9, 14, 3, 512), QTimeZone::utc());
        // The held clock is not handed to the session, yet refused rows expect record.start to
        // equal askedAt to the millisecond. It has to be in place before prepare() runs.
        const HeldWallClock clock(askedAt);
        LoadSession session(QFile::encodeName(fw), trusted, copyFolder, FirmwarePolicy{window});
        QCOMPARE(int(session.prepare()), verdict);
        // Any text contains the empty string, so this check alone passes for rows with no told;
        // the comparison after it makes sure that such a row has no refusal at all.
        QVERIFY2(session.refusal().contains(told), qPrintable(session.refusal()));
        QCOMPARE(session.refusal().isEmpty(), told.isEmpty());
        const LoadRecord& record = session.record();
        if (verdict == int(FirmwareVerdict::Ready)) {
            QCOMPARE(record.firmwareSize, std::optional<qint64>(bytes.size()));
            QCOMPARE(record.firmwareSignature.has_value(), keys);
        }
        if (verdict == int(FirmwareVerdict::Refused)) {
            QCOMPARE(session.refusedResult().outcome, LoadOutcome::FileProblem);
            QCOMPARE(session.refusedResult().message, session.refusal());
            QCOMPARE(record.start, askedAt); // a refusal is a load, timed when it was asked
        }
    }

    // A load that follows a product takes only a current release of it: the verified trusted
    // comment names the product, the release number and the expiry, and the number may not go
    // below what this machine already took.
    void followsOnlyACurrentRelease_data() {
        // In refused rows after equals the floor given before, so a refusal must leave the record
        // alone; an empty floor means that no record file exists at the start. The accepted rows
        // both end at 42, whether the file was absent or already held 42.
        QTest::addColumn<QByteArray>("comment");
        QTest::addColumn<bool>("keys");
        QTest::addColumn<QByteArray>("floor"); // the record of accepted releases before
        QTest::addColumn<QString>("told");     // a part of the refusal, or empty: loaded
        QTest::addColumn<QByteArray>("after"); // the record after
        const QByteArray r42 = "product=TQX520 release=42 version=2.11.0 expires=2099-12-31";
        QTest::newRow("current release")
            << r42 << true << QByteArray() << "" << QByteArray("TQX520 42\n");
        QTest::newRow("same release again")
            << r42 << true << QByteArray("TQX520 42\n") << "" << QByteArray("TQX520 42\n");
        QTest::newRow("older than one taken")
            << r42 << true << QByteArray("TQX520 43\n") << "going back is refused"
            << QByteArray("TQX520 43\n");
        QTest::newRow("another product")
            << QByteArray("product=TQX999 release=50 version=1 expires=2099-12-31") << true
            << QByteArray() << "not of TQX520" << QByteArray();
        // The session is given the day 2026-12-18, so 2026-01-31 has passed while 2099-12-31 in
        // the other rows has not. The product is the right one and no floor stands against release
        // 44, so the expiry alone decides.
        QTest::newRow("expired") << QByteArray(
                                        "product=TQX520 release=44 version=2.12 expires=2026-01-31")
                                 << true << QByteArray() << "expired on 2026-01-31" << QByteArray();
        QTest::newRow("a comment that names no release")
            << QByteArray("tqx520 v2.10 release") << true << QByteArray() << "is not a release"
            << QByteArray();
        QTest::newRow("no trusted key to prove it")
            << r42 << false << QByteArray() << "only with a valid signature" << QByteArray();
    }
    void followsOnlyACurrentRelease() {
        QFETCH(QByteArray, comment);
        QFETCH(bool, keys);
        QFETCH(QByteArray, floor);
        QFETCH(QString, told);
        QFETCH(QByteArray, after);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString fw = dir.filePath(QStringLiteral("fw.s19"));
        QVERIFY(writeFile(fw, kFirmware));
        const sodium_signer::Key key(5);
        sodium_signer::Key::Signed how;
        how.trustedComment = comment;
        QVERIFY(writeFile(fw + ".minisig", key.signatureText(kFirmware, how)));
        TrustedKeysLoad trusted;
        if (keys) {
            const QString pub = dir.filePath(QStringLiteral("release.pub"));
            QVERIFY(key.writePublicKey(pub));
            trusted = loadTrustedKeys({pub}, {});
        }
        const QString floorPath = dir.filePath(QStringLiteral("state/accepted-releases"));
        if (!floor.isEmpty()) {
            QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("state")));
            QVERIFY(writeFile(floorPath, floor));
        }

        LoadSession session(QFile::encodeName(fw), trusted, dir.filePath(QStringLiteral("state")));
        // Product, record path and day must be set before prepare(), which judges the release and,
        // when it is accepted, writes the record that is compared at the end.
        session.followRelease({QStringLiteral("TQX520"), floorPath, QDate(2026, 12, 18)});
        const FirmwareVerdict verdict = session.prepare();
        QVERIFY2(session.refusal().contains(told), qPrintable(session.refusal()));
        QCOMPARE(verdict, told.isEmpty() ? FirmwareVerdict::Ready : FirmwareVerdict::Refused);
        QCOMPARE(session.record().release.has_value(), told.isEmpty());
        if (told.isEmpty()) {
            // Both accepted rows sign r42, so the expected number and version can stand here as
            // constants; an accepted row with another comment would need columns for them.
            QCOMPARE(session.record().release->number, 42);
            QCOMPARE(session.record().release->version, QStringLiteral("2.11.0"));
        }
        QCOMPARE(readFile(floorPath), after);
    }

    // With trusted keys, a file whose signature cannot verify is refused before any of it is
    // read or copied, however large it is.
    void refusedUnread_data() {
        QTest::addColumn<QString>("signature"); // what lies beside the file
        QTest::addColumn<QString>("told");
        QTest::newRow("no signature") << "none"
                                      << "there is no";
        QTest::newRow("another key's") << "other"
                                       << "not a trusted key";
        QTest::newRow("malformed") << "garbage"
                                   << "cannot be used";
        QTest::newRow("a directory") << "folder"
                                     << "cannot be used";
    }
    void refusedUnread() {
        QFETCH(QString, signature);
        QFETCH(QString, told);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString fw = dir.filePath(QStringLiteral("big.s19"));
        {
            // The block closes the file before the session runs. Resizing to 1 << 30 sets a length
            // of 1073741824 bytes without writing data, so a full read would be impossible to miss
            // and costs almost no disk.
            QFile big(fw);
            QVERIFY(big.open(QIODevice::WriteOnly) && big.resize(qint64(1) << 30)); // sparse
        }
        const sodium_signer::Key key(3);
        const QString pub = dir.filePath(QStringLiteral("release.pub"));
        QVERIFY(key.writePublicKey(pub));
        const QString sig = fw + QStringLiteral(".minisig");
        if (signature == u"other") {
            QVERIFY(writeFile(sig, sodium_signer::Key(4).signatureText("other bytes", {})));
        } else if (signature == u"garbage") {
            QVERIFY(writeFile(sig, "untrusted comment: x\nnot a signature\n"));
        } else if (signature == u"folder") {
            QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("big.s19.minisig")));
        }
        const TrustedKeysLoad trusted = loadTrustedKeys({pub}, {});
        QVERIFY2(trusted.error.isEmpty(), qPrintable(trusted.error));

        const QString copyFolder = dir.filePath(QStringLiteral("state"));
        // Taken after the key file was loaded, so that reading is not counted. What remains is the
        // signature file and the /proc text, far below the bound of 65536 bytes, while reading the
        // firmware would add a gigabyte.
        const qint64 readBefore = bytesReadByThisProcess();
        LoadSession session(QFile::encodeName(fw), trusted, copyFolder);
        QCOMPARE(session.prepare(), FirmwareVerdict::Refused);
        const qint64 read = bytesReadByThisProcess() - readBefore;
        // Two unknown readings of -1 would differ by 0 and slip under the bound, so the first must
        // be a real count.
        QVERIFY(readBefore >= 0);
        QVERIFY2(read < 64 * 1024, qPrintable(QString::number(read)));
        QVERIFY(!session.fileRead());
        QVERIFY2(session.refusal().contains(told), qPrintable(session.refusal()));
        QVERIFY(!QFileInfo::exists(copyFolder)); // not even the copy's folder was made
    }
};

QTEST_GUILESS_MAIN(TstLoadSession)
#include "tst_load_session.moc"
