// The load log writer: whole records only, never blocked by what sits at the log's path, and a
// failure told once.
#include "firmware/file_error.h"
#include "record/load_log.h"
#include "record/ship_position.h"
#include "record/unit_serial.h"
#include "session/load_session.h"
#include "settings/loader_settings.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace tqx;

// Tests turning a load into one line of JSON and getting that line safely onto disk. Most tests
// start from sampleRecord, change the fields they are about, and parse what formatLoadRecord
// returns; others check the serial text, the banner expressions and the firmware facts that feed a
// record. The writing tests go through appendLogLine, appendLogRecord or LoadLog, where an empty
// string means there is nothing to report. Qt Test runs a slot once per row of its _data partner.
// All slots share dir_, so files made there need names of their own.
class TstLoadLog : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;

    // Sets neither id, host, user, unit serial nor the loaderDied fields, so a test that finds one
    // of these in the output knows it came from elsewhere. Each call builds a fresh record that
    // the caller may alter freely.
    static LoadRecord sampleRecord() {
        LoadRecord r;
        r.start =
            QDateTime::fromString(QStringLiteral("2026-03-02T09:14:03.512Z"), Qt::ISODateWithMs);
        // 18395 ms after 09:14:03.512 is 09:14:21.907, and the same span is the 18.395 seconds
        // recordFields expects; change one and the others must follow.
        r.end = r.start.addMSecs(18395);
        r.slot = QStringLiteral("Bench A");
        r.device = QStringLiteral("/dev/ttyUSB0");
        r.usb = UsbIdentity{0x0403, 0x6001, "A10K3XYZ", "FTDI", "FT232R USB UART"};
        r.firmwarePath = QStringLiteral("/srv/fw/tqx520.s19");
        r.firmwareSize = 204800;
        r.firmwareSha256 = QByteArray(64, 'a');
        r.baud = 115200;
        r.outcome = LoadOutcome::TimedOut;
        r.bytesSent = 1234;
        r.linesSent = 56;
        r.message = QStringLiteral("Timed out - please see Help");
        r.trace = QStringLiteral("/tmp/x.trc");
        return r;
    }

private slots:
    // When this check fails, Qt Test runs none of the other slots, so they may use dir_ without
    // testing it again.
    void initTestCase() { QVERIFY(dir_.isValid()); }

    void recordFields() {
        const QByteArray line = formatLoadRecord(sampleRecord());
        QVERIFY(line.endsWith('\n'));
        // Together with the check above, this puts the only newline at the very end, so a reader
        // can split the log at newlines and get one whole JSON object per line.
        QCOMPARE(line.count('\n'), 1);
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        QCOMPARE(o.value("start").toString(), QStringLiteral("2026-03-02T09:14:03.512Z"));
        QCOMPARE(o.value("end").toString(), QStringLiteral("2026-03-02T09:14:21.907Z"));
        QCOMPARE(o.value("seconds").toDouble(), 18.395);
        QCOMPARE(o.value("outcome").toString(), QStringLiteral("timed-out"));
        // With loaderDied left unset, exit_code follows from the outcome, here 2 for TimedOut.
        // deadLoaderRecord covers the other source of this field.
        QCOMPARE(o.value("exit_code").toInt(), 2);
        // The id 0x0403 is written as hexadecimal text that keeps its leading zero; as a JSON
        // number it would read 1027.
        QCOMPARE(o.value("usb").toObject().value("vendor_id").toString(), QStringLiteral("0403"));
        QCOMPARE(o.value("usb").toObject().value("serial_number").toString(),
                 QStringLiteral("A10K3XYZ"));
        QCOMPARE(o.value("firmware").toObject().value("size").toInteger(), 204800);
        QVERIFY(!o.value("host").toString().isEmpty());
        QVERIFY(!o.value("user").toString().isEmpty());
        // Every load its own id, in the canonical UUID form a database key takes as it is.
        const QString id = o.value("id").toString();
        QVERIFY(!QUuid::fromString(id).isNull());
        // 32 hex digits and 4 hyphens make 36. QUuid::fromString also takes the form in braces,
        // which is 38 long, so the parse above would not catch braces.
        QCOMPARE(id.size(), 36);
        QVERIFY(id != sampleRecord().id);

        LoadRecord bare = sampleRecord();
        bare.usb.reset();
        bare.firmwareSize.reset();
        bare.firmwareSha256.clear();
        const QJsonObject b = QJsonDocument::fromJson(formatLoadRecord(bare)).object();
        // A key that is absent reads as Undefined, for which isNull() is false. These checks
        // therefore demand that the key is written with an explicit null, so every record keeps
        // the same shape.
        QVERIFY(b.value("usb").isNull());
        QVERIFY(b.value("firmware").toObject().value("size").isNull());
        QVERIFY(b.value("firmware").toObject().value("sha256").isNull());
        // Compared as a QJsonValue because toBool() would also give false for a missing key or a
        // value of another type.
        QCOMPARE(b.value("firmware").toObject().value("changed"), QJsonValue(false));
        QVERIFY(b.value("signal").isNull());
        // Every record says whether its unit is known by a serial.
        QCOMPARE(b.value("unit"), QJsonValue(QJsonObject{{"serial", QJsonValue::Null},
                                                         {"serial_source", QJsonValue::Null}}));
        LoadRecord known = sampleRecord();
        known.unitSerial = QStringLiteral("TQX-0042");
        known.unitSerialSource = QStringLiteral("scan");
        const QJsonObject unit =
            QJsonDocument::fromJson(formatLoadRecord(known)).object().value("unit").toObject();
        QCOMPARE(unit.value("serial").toString(), QStringLiteral("TQX-0042"));
        QCOMPARE(unit.value("serial_source").toString(), QStringLiteral("scan"));
    }

    void unitSerialText_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("usable");
        QTest::newRow("plain") << "TQX520-000123" << true;
        // Blanks at the ends do not make a serial unusable, and a plain space inside it is
        // allowed, unlike the no-break space in the last row.
        QTest::newRow("inner space, trimmed ends") << "  LOT 7 / 0042 " << true;
        QTest::newRow("non-ASCII letters") << QStringLiteral("Gerät-Ä1") << true;
        QTest::newRow("64 characters") << QString(64, u'9') << true;
        QTest::newRow("65 characters") << QString(65, u'9') << false;
        QString wide;
        for (int i = 0; i < 64; ++i) {
            wide += QStringLiteral("\U0001D7D7"); // a digit outside the BMP: two UTF-16 units
        }
        // The limit counts characters, not UTF-16 units: these 64 digits have a QString size of
        // 128 and must still pass, while one more digit is refused.
        QTest::newRow("64 characters outside the BMP") << wide << true;
        QTest::newRow("65 characters outside the BMP")
            << wide + QStringLiteral("\U0001D7D7") << false;
        // fromUtf8 turns the invalid bytes into U+FFFD replacement characters, which make the
        // serial unusable. The literal is split because a hex escape takes every hex digit after
        // it: unsplit, \xfe would swallow the 01.
        QTest::newRow("bytes that were not UTF-8") << QString::fromUtf8("TQX-\xff\xfe"
                                                                        "01")
                                                   << false;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("only blanks") << "   " << false;
        // A raw string, so this is a backslash, an x and digits, all printable. The next row holds
        // the real ESC character and is refused.
        QTest::newRow("escape written out") << R"(A1\x1b[2J)" << true;
        QTest::newRow("escape") << QStringLiteral("A1\u001b[2J") << false;
        QTest::newRow("newline") << QStringLiteral("A1\nB2") << false;
        QTest::newRow("tab") << QStringLiteral("A1\tB2") << false;
        QTest::newRow("C1 control") << QStringLiteral("A1\u0085B2") << false;
        QTest::newRow("right-to-left override") << QStringLiteral("A1\u202eB2") << false;
        QTest::newRow("line separator") << QStringLiteral("A1\u2028B2") << false;
        QTest::newRow("no-break space") << QStringLiteral("A1\u00a0B2") << false;
    }
    void unitSerialText() {
        QFETCH(QString, text);
        QFETCH(bool, usable);
        QCOMPARE(unitSerialProblem(text).isEmpty(), usable);
    }

    void bannerSerial_data() {
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<QByteArray>("banner");
        QTest::addColumn<QString>("serial"); // empty: none found
        const QByteArray banner = "TQX520 boot monitor 3.2\r\nS/N TQX-000123\r\nreboot.\r\n";
        QTest::newRow("first capture group") << "S/N (\\S+)" << banner << "TQX-000123";
        QTest::newRow("whole match") << "TQX-\\d+" << banner << "TQX-000123";
        // The serial is on the banner's second line, so ^ has to match after a line break and not
        // just at the start of the text.
        QTest::newRow("anchored to its line") << "^S/N (\\S+)" << banner << "TQX-000123";
        // "." takes the carriage return too; what is kept is trimmed.
        QTest::newRow("line end trimmed") << "S/N (.*)" << banner << "TQX-000123";
        // The first alternative fails, leaving group 1 unset and the serial in group 2. Taking
        // group 1 regardless would find nothing here.
        QTest::newRow("the group that took part")
            << "(?:serial=(\\w+)|S/N (\\S+))" << banner << "TQX-000123";
        QTest::newRow("no match") << "serial=(\\w+)" << banner << "";
        // The group captures the text between the two words, ESC included. A match that is not
        // usable as a serial counts as none found; it is not cleaned up and kept.
        QTest::newRow("control character found")
            << "monitor(.*)reboot" << QByteArray("TQX520 boot monitor 3.2 \x1b[2J reboot.") << "";
        // 80 characters are over the 64 allowed for a serial, and the match is dropped whole
        // instead of being cut to length.
        QTest::newRow("too long found")
            << "S/N (\\S+)" << QByteArray("S/N " + QByteArray(80, 'A')) << "";
        // The filler takes up exactly kBannerSearchLimit bytes, so the S/N text begins at the
        // first byte that is no longer searched.
        QTest::newRow("beyond the searched start")
            << "S/N (\\S+)" << QByteArray(QByteArray(kBannerSearchLimit, '.') + "S/N X1") << "";
    }
    void bannerSerial() {
        QFETCH(QString, pattern);
        QFETCH(QByteArray, banner);
        QFETCH(QString, serial);
        const BannerSerialPattern checked = bannerSerialPattern(pattern);
        QVERIFY2(checked.problem.isEmpty(), qPrintable(checked.problem));
        // serialFromBanner returns an optional; value_or maps "none" to the empty string used in
        // the rows.
        QCOMPARE(serialFromBanner(checked.expression, banner).value_or(QString()), serial);
    }

    void bannerPatternRefused_data() {
        // The second column is a fragment the message must contain. It must not be empty, since
        // contains() is true for an empty string.
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<QString>("said");
        QTest::newRow("empty") << ""
                               << "empty";
        QTest::newRow("unbalanced") << "S/N (\\S+"
                                    << "at character";
        // \w* can match zero characters, so this expression would succeed on any banner without
        // finding a serial.
        QTest::newRow("matches nothing at all") << "(\\w*)"
                                                << "matches empty text";
        QTest::newRow("too long") << QString(300, u'a') << "longer than 256";
    }
    void bannerPatternRefused() {
        QFETCH(QString, pattern);
        QFETCH(QString, said);
        const QString problem = bannerSerialPattern(pattern).problem;
        QVERIFY2(problem.contains(said), qPrintable(problem));
    }

    // An expression that backtracks without end over a chatty device's output gives up (the
    // test's own time limit would catch it hanging) and finds nothing.
    void bannerPatternCannotHoldTheLoad() {
        const BannerSerialPattern checked = bannerSerialPattern(QStringLiteral("(a+)+$"));
        // The expression is well formed and passes the check, so the missing result below has to
        // come from serialFromBanner.
        QVERIFY(checked.problem.isEmpty());
        const QByteArray banner = QByteArray(8 * kBannerSearchLimit, 'a') + '!';
        QVERIFY(!serialFromBanner(checked.expression, banner));
    }

    // A loader that died: exit_code is what became of the process, never the outcome's code.
    void deadLoaderRecord_data() {
        QTest::addColumn<std::optional<int>>("exitStatus");
        QTest::addColumn<std::optional<int>>("signal");
        QTest::newRow("killed") << std::optional<int>() << std::optional<int>(9);
        QTest::newRow("exited without its result")
            << std::optional<int>(70) << std::optional<int>();
    }
    void deadLoaderRecord() {
        QFETCH(std::optional<int>, exitStatus);
        QFETCH(std::optional<int>, signal);
        LoadRecord r = sampleRecord();
        r.outcome = LoadOutcome::Interrupted;
        r.loaderDied = true;
        r.loaderExitStatus = exitStatus;
        r.loaderSignal = signal;
        const QJsonObject o = QJsonDocument::fromJson(formatLoadRecord(r)).object();
        QCOMPARE(o.value("outcome").toString(), QStringLiteral("interrupted"));
        // QJsonValue() is null, so whichever value is not known must be written as null: the
        // killed loader gives exit_code null and signal 9, the other exit_code 70 and signal null.
        QCOMPARE(o.value("exit_code"), exitStatus ? QJsonValue(*exitStatus) : QJsonValue());
        QCOMPARE(o.value("signal"), signal ? QJsonValue(*signal) : QJsonValue());
    }

    // The record names the file as checked; any change to it after the check shows, and a
    // file never checked has nothing to compare.
    void firmwareAsChecked() {
        const QString path = dir_.filePath(QStringLiteral("fw.s19"));
        const QByteArray bytes = "S1130000000102030405060708090A0B0C0D0E0F64\r\nS9030000FC\r\n";
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size());
        f.close();
        const QByteArray name = QFile::encodeName(path);
        // A refused file yields an empty record, which makes the comparisons after it fail instead
        // of passing on leftovers.
        const auto checked = [&](LoadSession& session) {
            const FirmwareVerdict verdict = session.prepare();
            return verdict != FirmwareVerdict::Refused ? session.record() : LoadRecord{};
        };
        LoadSession first(name, {}, dir_.path());
        LoadRecord r = checked(first);
        QCOMPARE(r.firmwarePath, path);
        QCOMPARE(r.firmwareSize, std::optional<qint64>(bytes.size()));
        QCOMPARE(r.firmwareSha256,
                 QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
        noteFirmwareChanges(r, name);
        QVERIFY(!r.firmwareChanged);
        QVERIFY(f.open(QIODevice::Append) && f.write("\r\n") == 2);
        f.close();
        noteFirmwareChanges(r, name);
        QVERIFY(r.firmwareChanged);
        // Noting a change sets only the flag; the hash stays that of the bytes that were checked,
        // without the two appended ones.
        QCOMPARE(r.firmwareSha256,
                 QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());

        // A new session checks the file as it now stands, two bytes longer, so the removal is the
        // only change the flag can report.
        LoadSession second(name, {}, dir_.path());
        LoadRecord gone = checked(second);
        QVERIFY(QFile::remove(path));
        noteFirmwareChanges(gone, name);
        QVERIFY(gone.firmwareChanged);

        // The file is already gone here, yet a record without a checked size and hash must not
        // claim a change.
        LoadRecord unchecked;
        noteFirmwareChanges(unchecked, name);
        QVERIFY(!unchecked.firmwareChanged);
        LoadSession missing(name, {}, dir_.path());
        QCOMPARE(missing.prepare(), FirmwareVerdict::Refused);
        QVERIFY(!missing.record().firmwareSize && missing.record().firmwareSha256.isEmpty());
    }

    // Before any load, whether a record could be appended: anything but a regular file (or
    // room) is named, and nothing is written to a log that can take records.
    void appendProblemFoundBeforeLoads_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("reason");
        QTest::newRow("writable, made") << "new"
                                        << "";
        QTest::newRow("folder") << "folder"
                                << "not a regular file";
        QTest::newRow("fifo") << "fifo"
                              << "not a regular file";
        QTest::newRow("full device") << "/dev/full"
                                     << "not a regular file";
        QTest::newRow("no folder") << "missing"
                                   << "No such file or directory";
    }
    void appendProblemFoundBeforeLoads() {
        QFETCH(QString, kind);
        QFETCH(QString, reason);
        QTemporaryDir dir;
        QString path = dir.filePath(QStringLiteral("loads.jsonl"));
        if (kind == u"folder") {
            QVERIFY(QDir().mkdir(path));
        } else if (kind == u"fifo") {
            QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        } else if (kind == u"missing") {
            path = dir.filePath(QStringLiteral("no/loads.jsonl"));
        } else if (kind.startsWith(u'/')) {
            path = kind;
        }
        QCOMPARE(logAppendProblem(path), reason);
        if (reason.isEmpty()) {
            // The check itself must leave no bytes behind; the append after it shows that its
            // empty answer holds for a real write.
            QCOMPARE(QFileInfo(path).size(), 0);
            QCOMPARE(appendLogRecord(path, "{}\n"), QString());
        }
    }

    // A disk that fills mid-record (here: the file size limit) leaves the records before it
    // whole and nothing of the cut one.
    void shortWriteLeavesNoHalfRecord() {
        const QString path = dir_.filePath(QStringLiteral("full.jsonl"));
        const QByteArray first = formatLoadRecord(sampleRecord());
        QVERIFY(appendLogLine(path, first).isEmpty());
        // The limit applies to a whole process and its lowered hard value cannot normally be
        // raised again, so a child takes it and the test process stays unlimited.
        const pid_t child = ::fork();
        if (child == 0) {
            // SIGXFSZ ends a process by default. Ignored, it lets the write past the limit fail
            // with an error the writer can handle.
            std::signal(SIGXFSZ, SIG_IGN);
            // Leaves room for just 40 bytes after the first record, so the second one starts to be
            // written and is then cut off.
            const rlimit limit{rlim_t(first.size() + 40), rlim_t(first.size() + 40)};
            ::setrlimit(RLIMIT_FSIZE, &limit);
            // The child reports through its exit status and leaves by _exit, which skips
            // destructors and exit handlers, so the parent's temporary folder is not removed under
            // it.
            const QString problem = appendLogLine(path, formatLoadRecord(sampleRecord()));
            ::_exit(problem.contains(QStringLiteral("cannot be written")) ? 0 : 1);
        }
        int status = 0;
        QCOMPARE(::waitpid(child, &status, 0), child);
        QVERIFY(WIFEXITED(status));
        QCOMPARE(WEXITSTATUS(status), 0);
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        // Byte for byte the first record: the part of the second that fitted has to be taken out
        // again.
        QCOMPARE(f.readAll(), first);
    }

    // Only a regular file is written; a FIFO in its place is refused at once, not waited on.
    void fifoIsRefusedWithoutBlocking() {
        const QString path = dir_.filePath(QStringLiteral("fifo.jsonl"));
        // Nobody opens this FIFO for reading, so an ordinary blocking open for writing would wait
        // here for ever.
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        const QString problem = appendLogLine(path, "{}\n");
        QVERIFY2(problem.contains(QStringLiteral("not a regular file")), qPrintable(problem));
    }

    // At its size the log moves to .1 and the record starts a new one; a .1 the shipper has
    // not finished stays, and the log grows on until it has.
    void rotatesKeepingUnshipped_data() {
        QTest::addColumn<QString>("shipped"); // what the shipping position names
        QTest::addColumn<bool>("rotates");
        QTest::newRow("nothing ships the log") << QString() << true;
        QTest::newRow("the shipper is on the log") << QStringLiteral("log") << true;
        QTest::newRow("the shipper is still on .1") << QStringLiteral(".1") << false;
    }
    void rotatesKeepingUnshipped() {
        QFETCH(QString, shipped);
        QFETCH(bool, rotates);
        // Gives each row its own folder, since a log or position left by one row would change the
        // sizes the next one expects.
        static int round = 0;
        const QString folder = dir_.filePath(QStringLiteral("rotation%1").arg(++round));
        QVERIFY(QDir().mkpath(folder));
        const QString log = folder + QStringLiteral("/loads.jsonl");
        const QByteArray record = formatLoadRecord(sampleRecord());
        QVERIFY(appendLogRecord(log + QStringLiteral(".1"), "older\n").isEmpty());
        QVERIFY(appendLogRecord(log, record + record).isEmpty());
        if (!shipped.isEmpty()) {
            // The position names a file by device and inode, which a rename keeps, so it still
            // points at the same file after the log has become .1.
            struct stat st {};
            const QString named = shipped == u"log" ? log : log + shipped;
            QVERIFY(::stat(QFile::encodeName(named).constData(), &st) == 0);
            ShipPosition position;
            position.device = qint64(st.st_dev);
            position.inode = qint64(st.st_ino);
            QVERIFY(writeShipPosition(shipPositionPath(log), position).isEmpty());
        }
        const qint64 saved = LoadLogRotateBytes;
        // The log holds two records, 10 bytes under this limit, and a third would pass it.
        // Rotation therefore has to count the record about to be written, not just the present
        // size.
        LoadLogRotateBytes = 2 * record.size() + 10;
        const QString problem = appendLogRecord(log, record);
        // Restored before anything is checked: a failing QVERIFY2 returns at once and would leave
        // the small limit in force for later tests.
        LoadLogRotateBytes = saved;
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        // Rotated, the log holds the new record alone and .1 the two before it, replacing "older".
        // Held back, the log has all three and .1 keeps its 6 bytes.
        QCOMPARE(QFileInfo(log).size(), rotates ? record.size() : 3 * record.size());
        QCOMPARE(QFileInfo(log + QStringLiteral(".1")).size(),
                 rotates ? 2 * record.size() : qint64(6));
    }

    void failureIsToldOnce() {
        LoadLog log(dir_.filePath(QStringLiteral("no/such/folder/loads.jsonl")));
        const QString first = log.append(sampleRecord());
        QVERIFY2(first.contains(log.path()) && first.contains(QStringLiteral("No such file")),
                 qPrintable(first));
        // The same LoadLog fails again but returns an empty string, so an empty result from append
        // does not prove that the record was written.
        QVERIFY(log.append(sampleRecord()).isEmpty());
    }
};

QTEST_GUILESS_MAIN(TstLoadLog)
#include "tst_load_log.moc"
