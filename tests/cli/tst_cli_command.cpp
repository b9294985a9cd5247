// tqxload-cli's command line in this process: the refusals of its parser as table rows, and
// one whole run against the device simulator on a clock moved past the device's time-out.
#include "cli_command.h"
#include "cli_options.h"
#include "load/load_state.h"
#include "load_log_records.h"
#include "sim_process.h"
#include "tick_clock.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <cstdio>
#include <unistd.h>

using namespace tqx;
using namespace tqx::cli;

namespace {

// What this process writes on stderr while it lives, kept in a file.
class StderrCapture {
public:
    // Flushing first sends text already buffered to the old stderr, not into the file. The
    // duplicate in saved_ is the way back, so it is taken before descriptor 2 is replaced. A
    // failure at any step aborts the test program through qFatal.
    explicit StderrCapture(const QString& path) : path_(path) {
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        // This QFile closes its own descriptor when the constructor returns. Descriptor 2, made by
        // dup2, keeps the file open for writing until restore() replaces it.
        QFile file(path_);
        if (saved_ < 0 || !file.open(QIODevice::WriteOnly) ||
            ::dup2(file.handle(), STDERR_FILENO) < 0) {
            qFatal("cannot capture stderr");
        }
    }
    // Brings stderr back even when a scope is left without a call to text().
    ~StderrCapture() { restore(); }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // Ends the capture before reading, so the last buffered bytes are in the file and later stderr
    // output goes to the old place again. A file that cannot be opened gives an empty array, the
    // same as no output.
    QByteArray text() {
        restore();
        QFile file(path_);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

private:
    // The flush has to come before dup2, or text still buffered would land on the restored stderr
    // instead of in the file.
    void restore() {
        if (saved_ >= 0) {
            std::fflush(stderr);
            ::dup2(saved_, STDERR_FILENO);
            ::close(saved_);
            // Marks the work as done, so the destructor does nothing after text() and no
            // descriptor is closed twice.
            saved_ = -1;
        }
    }
    QString path_;
    int saved_ = -1;
};

} // namespace

class TstCliCommand : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;

private slots:
    void initTestCase() { QVERIFY(dir_.isValid()); }

    // A command line that cannot be used is refused in one line that names what is wrong,
    // with no control character of what was given.
    void refusals_data() {
        // Each row holds the arguments without the program name, and a piece of text that the
        // refusal must contain.
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("named");
        QTest::newRow("unknown option") << QStringList{"--bogus"} << "bogus";
        QTest::newRow("port not a number") << QStringList{"--port", "COM3"} << "--port needs";
        QTest::newRow("port zero") << QStringList{"--port", "0"} << "--port needs";
        // A floating-point parser would read this as 1000, so the row holds the option to plain
        // whole numbers.
        QTest::newRow("port 1e3") << QStringList{"--port", "1e3"} << "--port needs";
        QTest::newRow("port 2.5") << QStringList{"--port", "2.5"} << "--port needs";
        QTest::newRow("baud not a number") << QStringList{"--baud", "fast"} << "--baud needs";
        // Comparisons with NaN are false, so a range check written as "too low or too high" would
        // let it through.
        QTest::newRow("baud nan") << QStringList{"--baud", "nan"} << "--baud needs";
        QTest::newRow("baud 0") << QStringList{"--baud", "0"} << "--baud needs";
        QTest::newRow("baud -5") << QStringList{"--baud", "-5"} << "--baud needs";
        // One span for every program: what no port can be set to is refused by each alike.
        QTest::newRow("baud 4000001") << QStringList{"--baud", "4000001"} << "--baud needs";
        QTest::newRow("wait-limit nan")
            << QStringList{"--wait-limit", "nan"} << "--wait-limit needs";
        QTest::newRow("wait-limit -1") << QStringList{"--wait-limit", "-1"} << "--wait-limit needs";
        // A finite double, but far beyond any integer type that could hold the seconds.
        QTest::newRow("wait-limit 1e308")
            << QStringList{"--wait-limit", "1e308"} << "--wait-limit needs";
        QTest::newRow("two firmware files") << QStringList{"a.s19", "b.s19"} << "a.s19, b.s19";
        QTest::newRow("missing value") << QStringList{"--device"} << "device";
        QTest::newRow("check and a firmware file")
            << QStringList{"--check", "a.s19", "b.s19"} << "--check";
        QTest::newRow("serial with a control character")
            << QStringList{"--unit-serial", QStringLiteral("A1\u001b[2J")} << "--unit-serial";
        QTest::newRow("serial with a line end")
            << QStringList{"--unit-serial", "A1\nB2"} << "--unit-serial";
        QTest::newRow("serial too long")
            << QStringList{"--unit-serial", QString(65, u'7')} << "--unit-serial";
        // acceptedLine() shows that spaces around a serial are dropped, so a lone space leaves
        // nothing.
        QTest::newRow("serial empty") << QStringList{"--unit-serial", " "} << "--unit-serial";
        // The group is opened and never closed, so this is not a valid regular expression.
        QTest::newRow("expression broken")
            << QStringList{"--serial-from-banner", "S/N (\\S+"} << "--serial-from-banner";
        // Valid as an expression, but it can match the empty text, so it would find a "serial" of
        // no characters in any banner.
        QTest::newRow("expression matching nothing")
            << QStringList{"--serial-from-banner", "(\\w*)"} << "--serial-from-banner";
        QTest::newRow("source not a serial's")
            << QStringList{"--serial-source", "banner", "--unit-serial", "TQX-8"}
            << "--serial-source";
        QTest::newRow("source without a serial")
            << QStringList{"--serial-source", "scan"} << "--serial-source";
        QTest::newRow("release without a database")
            << QStringList{"--release", "TQX520"} << "--release NAME and --db";
        QTest::newRow("release and a firmware file")
            << QStringList{"--release", "TQX520", "--db", "dbname=tqxload", "a.s19"}
            << "give no firmware file";
        QTest::newRow("release naming a folder above")
            << QStringList{"--release", "..", "--db", "dbname=tqxload"} << "not starting with '.'";
        QTest::newRow("release with a password in the connection")
            << QStringList{"--release", "TQX520", "--db", "dbname=tqxload password=x"} << "--db";
    }
    void refusals() {
        QFETCH(QStringList, args);
        QFETCH(QString, named);
        // The program name goes in front because the parser takes a whole argument list, as main()
        // receives it.
        const ParsedCommandLine parsed = parseCommandLine(QStringList{"tqxload-cli"} + args);
        // The expected texts are not empty, so a line that is wrongly accepted, with an empty
        // error, fails here too.
        QVERIFY2(parsed.error.contains(named), qPrintable(parsed.error));
        QVERIFY2(!parsed.error.contains(u'\x1b') && !parsed.error.contains(u'\n'),
                 qPrintable(parsed.error));
    }

    // The values of a usable line arrive as given.
    void acceptedLine() {
        const ParsedCommandLine parsed =
            parseCommandLine({"tqxload-cli", "--port", "3", "--baud", "115200", "--wait-limit",
                              "86400", "--unit-serial", " TQX-7 ", "--record-id",
                              "{3F0C5B6E-8D1A-4C2E-9B7F-1A2B3C4D5E6F}", "fw.s19"});
        // An empty error is what marks a line as accepted; it is checked first so that a refusal
        // shows its own text.
        QCOMPARE(parsed.error, QString());
        QCOMPARE(parsed.options.port, std::optional<qint32>(3));
        QCOMPARE(parsed.options.baud, std::optional<qint32>(115200));
        QCOMPARE(parsed.options.waitLimitSeconds, 86400);
        // Two values are normalised: the serial loses its outer spaces here, and the record id
        // below loses its braces and becomes lower case.
        QCOMPARE(parsed.options.unitSerial, QStringLiteral("TQX-7"));
        QCOMPARE(parsed.options.recordId, QStringLiteral("3f0c5b6e-8d1a-4c2e-9b7f-1a2b3c4d5e6f"));
        QCOMPARE(parsed.options.firmware, std::optional<QByteArray>("fw.s19"));
    }

    // A device that ignores the load command: the run waits the device's 72 ticks on the
    // clock, moved ahead here, and ends timed out (exit 2) with its record.
    void ignoredLoadCommandTimesOut() {
        SimProcess sim;
        const QString device = sim.start({"--ignore-load"});
        QVERIFY2(!device.isEmpty(), qPrintable(sim.readStandardError()));
        // An empty settings file keeps the run independent of any settings on the machine.
        const QString settings = dir_.filePath(QStringLiteral("empty.ini"));
        QFile empty(settings);
        QVERIFY(empty.open(QIODevice::WriteOnly));
        empty.close();
        const QString log = dir_.filePath(QStringLiteral("ignored.jsonl"));

        QElapsedTimer waiting;
        QTimer mover;
        // runCommandLine() blocks this function, so the timer fires from the event loop that runs
        // inside it. That works because the load shares this process, its LoadState and its clock.
        QObject::connect(&mover, &QTimer::timeout, [&waiting] {
            if (LoadState == lsWaitForSndAck) {
                // Started once, at the first sight of the waiting state; staying invalid would
                // mean the load never got there.
                if (!waiting.isValid()) {
                    waiting.start();
                }
                // 72 ticks are 3.96 s, so the fourth step, at 4000 ms, passes the limit after
                // roughly 200 ms of real time. Outside the waiting state the clock is left alone.
                advanceMillisecondClock(1000);
            }
        });
        mover.start(50);
        int exitCode = -1;
        QByteArray err;
        {
            // The inner scope limits the capture to the run, so stderr is back in place before the
            // checks below can fail.
            StderrCapture capture(dir_.filePath(QStringLiteral("ignored.err")));
            exitCode =
                runCommandLine({"tqxload-cli", "--settings", settings, "--device", device,
                                "--trace", dir_.filePath(QStringLiteral("ignored.trc")), "--log",
                                log, QStringLiteral(TQX_TEST_DATA "/sample-firmware.s19")});
            err = capture.text();
        }
        mover.stop();
        QCOMPARE(exitCode, 2);
        QVERIFY2(err.contains("Timed out - please see Help"), err.constData());
        // Trimming removes the final line end; without it the last piece of the split would be
        // empty.
        QVERIFY2(err.trimmed().split('\n').constLast().startsWith("Load failed: "),
                 err.constData());
        // The real wait is over 3.96 s, and a second more for the closing.
        QVERIFY(waiting.isValid());
        // 3500 ms lies below the unmoved wait of 3960 ms, so the check fails if the clock was not
        // really moved ahead.
        QVERIFY2(waiting.elapsed() < 3500, qPrintable(QString::number(waiting.elapsed())));
        const QList<QJsonObject> records = logRecords(log);
        QCOMPARE(records.size(), 1);
        QCOMPARE(records.constFirst().value("outcome").toString(), QStringLiteral("timed-out"));
        sim.terminate();
        // The simulator received the load command once and nothing after it: no repeat, and no
        // line of the firmware file.
        QCOMPARE(sim.report().value("received").toString().toLatin1(), QByteArray("l\r"));
    }
};

// Runs the tests under a QCoreApplication, which gives the timer its event loop without needing a
// display.
QTEST_GUILESS_MAIN(TstCliCommand)
#include "tst_cli_command.moc"
