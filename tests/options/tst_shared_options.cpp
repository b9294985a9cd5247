// The options several programs share (--db, --log, --help): the same line is refused in the
// same words by each program that takes it, and --help is answered alone by each.
#include "cli_options.h"
#include "config/station_options.h"
#include "release_options.h"
#include "report_options.h"
#include "ship_options.h"

#include <QTest>

namespace {

// What `program` makes of `args`: its refusal, else "help" or "version" when asked for one,
// else nothing.
template <typename Parsed> QString outcome(const Parsed& parsed) {
    if (!parsed.error.isEmpty()) {
        return parsed.error;
    }
    if (parsed.options.help) {
        return QStringLiteral("help");
    }
    return parsed.options.version ? QStringLiteral("version") : QString();
}

QString outcome(const QString& program, const QStringList& args) {
    const QStringList line = QStringList{program} + args;
    if (program == u"tqxload-ship") {
        return outcome(tqx::ship::parseShipLine(line));
    }
    if (program == u"tqxload-release") {
        return outcome(tqx::release::parseReleaseLine(line));
    }
    if (program == u"tqxload-report") {
        return outcome(tqx::report::parseReportLine(line));
    }
    if (program == u"tqxload-station") {
        return outcome(tqx::station::parseStationLine(line));
    }
    if (program == u"tqxload-cli") {
        return outcome(tqx::cli::parseCommandLine(line));
    }
    return QStringLiteral("no such program: ") + program;
}

} // namespace

class TstSharedOptions : public QObject {
    Q_OBJECT

private slots:
    void sameInEachProgram_data() {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("outcome");
        // What each program needs besides, for the line to reach the option.
        const QList<std::pair<QString, QStringList>> withDb{
            {"tqxload-ship", {}},
            {"tqxload-release", {"list"}},
            {"tqxload-report", {}},
            {"tqxload-station", {}},
            {"tqxload-cli", {"--release", "TQX520"}},
        };
        const QString password = QStringLiteral(
            "--db: the connection string holds a password, where anyone who can read the file "
            "or the process list sees it; put it in ~/.pgpass (or the file PGPASSFILE names) "
            "instead.");
        for (const auto& [program, besides] : withDb) {
            const QByteArray name = program.toLatin1();
            QTest::newRow(name + ": password in --db")
                << program << besides + QStringList{"--db", "host=db password=s3cret"} << password;
            QTest::newRow(name + ": --db twice")
                << program << besides + QStringList{"--db", "dbname=a", "--db", "dbname=b"}
                << "--db given more than once.";
        }
        const QList<std::pair<QString, QStringList>> withLog{
            {"tqxload-ship", {"--db", "dbname=tqxload"}},
            {"tqxload-report", {}},
            {"tqxload-station", {}},
            {"tqxload-cli", {}},
        };
        for (const auto& [program, besides] : withLog) {
            QTest::newRow(program.toLatin1() + ": empty --log")
                << program << besides + QStringList{"--log", ""} << "--log needs a file.";
        }
        // tqxload-cli reads its whole line for --version, which names the folders it implies.
        for (const QString program :
             {"tqxload-ship", "tqxload-release", "tqxload-report", "tqxload-station"}) {
            QTest::newRow(program.toLatin1() + ": --help beside a refused value")
                << program << QStringList{"--help", "--db", "password=s3cret"} << "help";
            QTest::newRow(program.toLatin1() + ": --version")
                << program << QStringList{"-version"} << "version";
        }
    }
    void sameInEachProgram() {
        QFETCH(QString, program);
        QFETCH(QStringList, args);
        QFETCH(QString, outcome);
        QCOMPARE(::outcome(program, args), outcome);
    }
};

QTEST_GUILESS_MAIN(TstSharedOptions)
#include "tst_shared_options.moc"
