// The load log writer: whole records only, never blocked by what sits at the log's path, and a
// failure told once.
#include "record/load_log.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace tqx;

class TstLoadLog : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;

    static LoadRecord sampleRecord() {
        LoadRecord r;
        r.start =
            QDateTime::fromString(QStringLiteral("2026-03-02T09:14:03.512Z"), Qt::ISODateWithMs);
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
    void initTestCase() { QVERIFY(dir_.isValid()); }

    void recordFields() {
        const QByteArray line = formatLoadRecord(sampleRecord());
        QVERIFY(line.endsWith('\n'));
        QCOMPARE(line.count('\n'), 1);
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        QCOMPARE(o.value("start").toString(), QStringLiteral("2026-03-02T09:14:03.512Z"));
        QCOMPARE(o.value("end").toString(), QStringLiteral("2026-03-02T09:14:21.907Z"));
        QCOMPARE(o.value("seconds").toDouble(), 18.395);
        QCOMPARE(o.value("outcome").toString(), QStringLiteral("timed-out"));
        QCOMPARE(o.value("exit_code").toInt(), 2);
        QCOMPARE(o.value("usb").toObject().value("vendor_id").toString(), QStringLiteral("0403"));
        QCOMPARE(o.value("usb").toObject().value("serial_number").toString(),
                 QStringLiteral("A10K3XYZ"));
        QCOMPARE(o.value("firmware").toObject().value("size").toInteger(), 204800);
        QVERIFY(!o.value("host").toString().isEmpty());
        QVERIFY(!o.value("user").toString().isEmpty());
        // Every load its own id, in the canonical UUID form a database key takes as it is.
        const QString id = o.value("id").toString();
        QVERIFY(!QUuid::fromString(id).isNull());
        QCOMPARE(id.size(), 36);
        QVERIFY(id != sampleRecord().id);

        LoadRecord bare = sampleRecord();
        bare.usb.reset();
        bare.firmwareSize.reset();
        bare.firmwareSha256.clear();
        const QJsonObject b = QJsonDocument::fromJson(formatLoadRecord(bare)).object();
        QVERIFY(b.value("usb").isNull());
        QVERIFY(b.value("firmware").toObject().value("size").isNull());
        QVERIFY(b.value("firmware").toObject().value("sha256").isNull());
    }

    // A disk that fills mid-record (here: the file size limit) leaves the records before it
    // whole and nothing of the cut one.
    void shortWriteLeavesNoHalfRecord() {
        const QString path = dir_.filePath(QStringLiteral("full.jsonl"));
        const QByteArray first = formatLoadRecord(sampleRecord());
        QVERIFY(appendLogLine(path, first).isEmpty());
        const pid_t child = ::fork();
        if (child == 0) {
            std::signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{rlim_t(first.size() + 40), rlim_t(first.size() + 40)};
            ::setrlimit(RLIMIT_FSIZE, &limit);
            const QString problem = appendLogLine(path, formatLoadRecord(sampleRecord()));
            ::_exit(problem.contains(QStringLiteral("cannot be written")) ? 0 : 1);
        }
        int status = 0;
        QCOMPARE(::waitpid(child, &status, 0), child);
        QVERIFY(WIFEXITED(status));
        QCOMPARE(WEXITSTATUS(status), 0);
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), first);
    }

    // Only a regular file is written; a FIFO in its place is refused at once, not waited on.
    void fifoIsRefusedWithoutBlocking() {
        const QString path = dir_.filePath(QStringLiteral("fifo.jsonl"));
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        const QString problem = appendLogLine(path, "{}\n");
        QVERIFY2(problem.contains(QStringLiteral("not a regular file")), qPrintable(problem));
    }

    void failureIsToldOnce() {
        LoadLog log(dir_.filePath(QStringLiteral("no/such/folder/loads.jsonl")));
        const QString first = log.append(sampleRecord());
        QVERIFY2(first.contains(log.path()) && first.contains(QStringLiteral("No such file")),
                 qPrintable(first));
        QVERIFY(log.append(sampleRecord()).isEmpty());
    }
};

QTEST_GUILESS_MAIN(TstLoadLog)
#include "tst_load_log.moc"
