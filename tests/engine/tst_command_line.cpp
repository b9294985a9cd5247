// The command line every program reads the same way: the refusals, each naming its option, and
// the one text of a usage error.
#include "process/command_line.h"
#include "process/shared_options.h"

#include <QTest>

using namespace tqx;

class TstCommandLine : public QObject {
    Q_OBJECT

    const QCommandLineOption count_{QStringLiteral("count"), {}, QStringLiteral("N")};
    const QCommandLineOption wait_{QStringLiteral("wait"), {}, QStringLiteral("SECONDS")};
    const QCommandLineOption key_{QStringLiteral("key"), {}, QStringLiteral("FILE")};
    const QCommandLineOption quiet_{QStringLiteral("quiet")};
    const QCommandLineOption db_ = dbOption({QStringLiteral("database")});
    const QCommandLineOption log_ = logOption();

    // The first refusal for `args`, read as a program with --count, --wait, --key (which may
    // repeat), --quiet, --db (also --database: "bad" is refused) and --log reads them; empty
    // when the line is usable.
    QString refusal(const QStringList& args) {
        CommandLine line({count_, wait_, key_, quiet_, db_, log_});
        if (!line.parse(QStringList{"prog"} + args) ||
            !line.eachGivenOnce({key_.names().constFirst()}) || !line.noArguments()) {
            return line.error();
        }
        if (line.isSet(count_)) {
            line.wholeNumber(count_, 1, 100, QStringLiteral("a count"));
        }
        if (line.isSet(wait_)) {
            line.number(wait_, 0, 2.5, QStringLiteral("seconds"));
        }
        if (line.isSet(db_)) {
            line.checked(db_, [](const QString& value) {
                return value == u"bad" ? QStringLiteral("it will not do") : QString();
            });
        }
        if (line.isSet(log_)) {
            line.filled(log_, QStringLiteral("a file"));
        }
        return line.error();
    }

private slots:
    void refusals_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("error"); // empty: accepted
        QTest::newRow("all given")
            << QStringList{"--count", "100", "--wait", "2.5", "--key", "a", "--key", "b", "-quiet"}
            << QString();
        QTest::newRow("unknown") << QStringList{"--loud"} << "Unknown option 'loud'.";
        QTest::newRow("no value") << QStringList{"--count"} << "Missing value after '--count'.";
        QTest::newRow("twice") << QStringList{"--count", "1", "--count", "2"}
                               << "--count given more than once.";
        QTest::newRow("a flag twice is no slip") << QStringList{"--quiet", "--quiet"} << QString();
        QTest::newRow("an argument") << QStringList{"file"} << "Unexpected argument \"file\".";
        QTest::newRow("whole number too small")
            << QStringList{"--count", "0"} << "--count needs a count from 1 to 100, not \"0\".";
        QTest::newRow("whole number too large")
            << QStringList{"--count", "99999999999999999999"}
            << "--count needs a count from 1 to 100, not \"99999999999999999999\".";
        QTest::newRow("whole number as a fraction")
            << QStringList{"--count", "1.5"} << "--count needs a count from 1 to 100, not \"1.5\".";
        QTest::newRow("whole number in hex")
            << QStringList{"--count", "0x10"}
            << "--count needs a count from 1 to 100, not \"0x10\".";
        QTest::newRow("number nan")
            << QStringList{"--wait", "nan"} << "--wait needs seconds from 0 to 2.5, not \"nan\".";
        QTest::newRow("number inf")
            << QStringList{"--wait", "inf"} << "--wait needs seconds from 0 to 2.5, not \"inf\".";
        QTest::newRow("number below")
            << QStringList{"--wait", "-0.1"} << "--wait needs seconds from 0 to 2.5, not \"-0.1\".";
        // What was given comes back with its control characters shown, not acted on.
        QTest::newRow("number with an escape")
            << QStringList{"--wait", "\x1b[2J"}
            << "--wait needs seconds from 0 to 2.5, not \"\\x1b[2J\".";
        QTest::newRow("checked value") << QStringList{"--db", "good"} << QString();
        QTest::newRow("checked value refused")
            << QStringList{"--db", "bad"} << "--db: it will not do.";
        // Named as the person wrote it, not as the program declares it.
        QTest::newRow("refused under its former name")
            << QStringList{"--database", "bad"} << "--database: it will not do.";
        QTest::newRow("a name and its former name")
            << QStringList{"--db", "good", "--database", "good"}
            << "--database given more than once.";
        QTest::newRow("empty file") << QStringList{"--log", ""} << "--log needs a file.";
        QTest::newRow("help is no unknown option") << QStringList{"--help"} << QString();
    }
    void refusals() {
        QFETCH(QStringList, args);
        QFETCH(QString, error);
        QCOMPARE(refusal(args), error);
    }

    void hintForAnArgument() {
        CommandLine line({quiet_});
        QVERIFY(line.parse({"prog", "fw.s19"}));
        QVERIFY(!line.noArguments(QStringLiteral("name the firmware with --firmware FILE")));
        QCOMPARE(line.error(), QStringLiteral("Unexpected argument \"fw.s19\"; name the firmware "
                                              "with --firmware FILE."));
    }

    // --help and --version come with every line, are told apart, and stop the reading before
    // anything else is refused; a line without them reads on.
    void helpAndVersion() {
        bool help = false;
        bool version = false;
        CommandLine asksHelp({quiet_, count_});
        QVERIFY(!asksHelp.parseToRun({"prog", "--count", "0", "--help"}, help, version));
        QVERIFY(help && !version);
        QCOMPARE(asksHelp.error(), QString());
        CommandLine asksVersion({quiet_});
        QVERIFY(!asksVersion.parseToRun({"prog", "-version"}, help, version));
        QVERIFY(version && !help);
        CommandLine runs({quiet_});
        QVERIFY(runs.parseToRun({"prog", "--quiet"}, help, version));
        QVERIFY(!help && !version);
        CommandLine refused({quiet_});
        QVERIFY(!refused.parseToRun({"prog", "--help", "--loud"}, help, version));
        QCOMPARE(refused.error(), QStringLiteral("Unknown option 'loud'."));
    }

    // Two lines whatever the problem holds: a line end or an escape in it is shown, not obeyed.
    void usageText() {
        QCOMPARE(usageRefusal(QStringLiteral("tqxload-x"),
                              QStringLiteral("--count given more than once.")),
                 QStringLiteral("tqxload-x: --count given more than once.\n"
                                "Try 'tqxload-x --help' for more information.\n"));
        QCOMPARE(usageRefusal(QStringLiteral("tqxload-x"), QStringLiteral("a\nb\x1b")),
                 QStringLiteral("tqxload-x: a\\x0ab\\x1b\nTry 'tqxload-x --help' for more "
                                "information.\n"));
    }
};

QTEST_GUILESS_MAIN(TstCommandLine)
#include "tst_command_line.moc"
