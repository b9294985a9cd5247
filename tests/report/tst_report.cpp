// tqxload-report: its figures against a small log worked out by hand, the database giving the
// same figures as the log, and the page's charts as a browser shows them.
#include "pg_server.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>
#include <algorithm>

namespace {

// TQX_TEST_DATA has to be a plain string literal from the build: it is joined to the file's name
// before the program is compiled. The same holds for the program paths in TQX_REPORT_PATH and
// TQX_SHIP_PATH, which are handed to QStringLiteral.
const QString kLog = QStringLiteral(TQX_TEST_DATA "/yield-sample.jsonl");

// What the tables were before the dashboards' views.
// Back to layout 3: the views and the conflicts' table go.
const QString kDropViews =
    kDropRollups + QStringLiteral("DROP VIEW yield_per_day, yield_per_slot, yield_per_firmware, "
                                  "failures_per_outcome, failure_messages; DROP FUNCTION "
                                  "tqxload_keep_conflicts(jsonb); DROP TABLE load_conflicts; ");

// What a finished program left behind. Standard output stays as bytes, since it is parsed as JSON
// or decoded as UTF-8 by the caller, while the errors are decoded by the locale because they are
// only searched and shown.
struct Run {
    // Stays -1 for a program that crashed or was killed, a value no test expects.
    int exit = -1;
    QByteArray out;
    QString err;
};

// Runs a program to its end and collects what it wrote. The call blocks, so a program meant to
// keep running, as with a valid --every, cannot be tested through it. The time zone is UTC unless
// the caller names one, so that days and hours in the expected figures do not depend on the
// machine's own zone.
Run runProgram(const QString& program, const QStringList& args,
               const QString& tz = QStringLiteral("UTC")) {
    QProcess p;
    // Starts from the test's own environment and replaces TZ alone, so that search paths and the
    // like still reach the program.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TZ"), tz);
    p.setProcessEnvironment(env);
    p.start(program, args);
    Run run;
    if (!p.waitForFinished(120000)) {
        // A program still running after two minutes is killed and then waited for, so that its
        // exit status is settled before it is read below. The kill shows as a crash exit and so
        // becomes -1.
        p.kill();
        p.waitForFinished();
    }
    // An exit code means something only after a normal exit. Without this a crash could pass for
    // one of the codes the tests compare with.
    run.exit = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    run.out = p.readAllStandardOutput();
    run.err = QString::fromLocal8Bit(p.readAllStandardError());
    return run;
}

// Why the report from a log and the report from the database differ (empty: they agree but
// for their source and the records kept aside, which only a database keeps).
QString sourcesDiffer(const Run& fromLog, const Run& fromDb) {
    // The line break between the two texts keeps the answer from being empty even if neither
    // program wrote an error, so a failed run can never read as agreement.
    if (fromLog.exit != 0 || fromDb.exit != 0) {
        return fromLog.err + u'\n' + fromDb.err;
    }
    QJsonObject log = QJsonDocument::fromJson(fromLog.out).object();
    QJsonObject db = QJsonDocument::fromJson(fromDb.out).object();
    // take() removes each key as it is checked, so the comparison further down sees only what both
    // sources must share. The log's report has to carry "conflicts" as an explicit null, because a
    // missing key is Undefined and not null. On the database's side a missing or non-numeric value
    // turns into -1 and is refused like a real count of conflicts.
    if (log.take(QStringLiteral("source")).toString() != u"log" ||
        db.take(QStringLiteral("source")).toString() != u"database" ||
        !log.take(QStringLiteral("conflicts")).isNull() ||
        db.take(QStringLiteral("conflicts")).toInteger(-1) != 0) {
        return QStringLiteral("not the sources asked for, or records kept aside");
    }
    // Two reports that found nothing would be equal as well. This turns such an empty comparison
    // into a failure.
    if (log.value(QStringLiteral("rows")).toArray().isEmpty()) {
        return QStringLiteral("no rows: nothing compared");
    }
    if (log != db) {
        // The figures that differ, each side by side: a whole report is too long to be shown.
        QString differ;
        // The keys of both reports are walked, so that a key only one of them has is seen too. A
        // key that both have comes up twice, and the search for it in the text collected so far
        // drops the second time.
        for (const QString& key : log.keys() + db.keys()) {
            if (log.value(key) != db.value(key) && !differ.contains(key + u':')) {
                // A JSON document holds an array or an object at its top, so a bare number or
                // string is wrapped in an array to be printed. The cut to 600 characters keeps
                // long lists such as the rows readable.
                const auto text = [&](const QJsonObject& o) {
                    return QString::fromUtf8(QJsonDocument(QJsonArray{o.value(key)})
                                                 .toJson(QJsonDocument::Compact))
                        .left(600);
                };
                differ += QStringLiteral("%1: log %2, database %3\n").arg(key, text(log), text(db));
            }
        }
        return differ;
    }
    // An empty string is the sign of agreement that callers test with isEmpty().
    return {};
}

// Reads any JSON value, a bare number, string or null included, by wrapping it in an array and
// taking the first element: 6 is read as [6]. Text that does not parse gives an empty array and so
// Undefined rather than an error.
QJsonValue parse(const char* json) {
    return QJsonDocument::fromJson(QByteArray("[") + json + "]").array().at(0);
}

// The value at a path such as "rows/2/failed/timed-out".
QJsonValue at(QJsonValue v, const QString& path) {
    // Walks one step at a time. A step that reads as a whole number is an array index, any other
    // an object's key, so "rows/2/failed" is the key "rows", the third element, then "failed". A
    // step that leads nowhere gives Undefined, which the following steps pass on, and which
    // toInt() later turns into 0 and toString() into an empty string.
    for (const QString& step : path.split(u'/')) {
        bool index = false;
        const int i = step.toInt(&index);
        v = index ? v.toArray().at(i) : v.toObject().value(step);
    }
    return v;
}

// The objects of a JSON array, in one order whatever order they came in.
QJsonArray sorted(const QJsonArray& a) {
    // The rows are ordered by their compact JSON text. QJsonObject keeps its keys in order, so
    // equal objects give equal text and land at the same place in both arrays. That matters
    // because QJsonArray compares element by element.
    QList<QByteArray> texts;
    for (const QJsonValue& v : a) {
        texts << QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact);
    }
    std::sort(texts.begin(), texts.end());
    QJsonArray result;
    for (const QByteArray& t : texts) {
        // The objects are read back from the text, so both sides of a comparison have gone through
        // the same writing and parsing of their numbers.
        result.append(QJsonDocument::fromJson(t).object());
    }
    return result;
}

// The report's figures in the shape a dashboard view gives them.
QJsonArray reportAsView(const QString& view, const QJsonObject& report) {
    QJsonArray rows;
    // The report's list already has a message, an outcome and a count per entry. The query for
    // this view names its sum "count" to match these keys.
    if (view == u"failure_messages") {
        return report.value(QStringLiteral("top_failures")).toArray();
    }
    for (const QJsonValue& v : report.value(QStringLiteral("rows")).toArray()) {
        QJsonObject row = v.toObject();
        const QJsonObject failed = row.value(QStringLiteral("failed")).toObject();
        // One row of the report becomes one row per outcome: {"timed-out":1} for bench1 on
        // 2026-03-02 gives that day, that station, the outcome "timed-out" and 1 load. A day
        // without failures has an empty object and gives no row at all, so the view must not give
        // one with 0 either.
        if (view == u"failures_per_outcome") {
            for (auto it = failed.begin(); it != failed.end(); ++it) {
                rows.append(QJsonObject{{"day", row.value(QStringLiteral("day"))},
                                        {"station", row.value(QStringLiteral("station"))},
                                        {"outcome", it.key()},
                                        {"loads", it.value()}});
            }
            continue;
        }
        // The yield views carry one number of failures where the report has an object by outcome.
        // The outcomes are added up, {"device-error":1,"timed-out":2} to 3 and {} to 0.
        qint64 failures = 0;
        for (const QJsonValue& n : failed) {
            failures += n.toInteger();
        }
        // insert() replaces the value under the existing key, so the other columns stay as the
        // report gave them. Since whole rows are compared later, a view needs the same set of
        // columns with the same names.
        row.insert(QStringLiteral("failed"), failures);
        rows.append(row);
    }
    return rows;
}

// The ids of the page's figure elements. Both page tests walk this list, and the browser test adds
// checks for three of the ids by name, so a renamed chart has to be changed there too.
const char* const kCharts[] = {
    "yield-over-time", "failure-rate-by-slot", "failure-rate-by-firmware", "failures-by-outcome",
    "load-time",       "loads-per-hour"};

// The rows of figuresOfKnownLog (out of the class: raw strings confuse moc).
void addKnownFigureRows();

} // namespace

// Qt Test calls the private slots without arguments and with no result in the order they stand,
// once per row of the matching _data slot. longMessageLog returns a string and is therefore a
// helper, not a test. The tests share the temporary folder, so each uses file names of its own.
// Tests with many rows keep their database server in a function-local static, filled by whichever
// row runs first, so that one row can also be run alone.
class TstReport : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;

private slots:
    // Runs before the other tests. If it fails, Qt Test does not go on to them, so they can use
    // the folder without checking it again.
    void initTestCase() { QVERIFY(dir_.isValid()); }

    // The fixture's figures, worked out by hand (seconds of confirmed loads only; percentiles
    // interpolated; a record read twice counts once; the damaged line is skipped and named).
    void figuresOfKnownLog_data() {
        // The columns are fetched by name in the test, but each row fills them in the order they
        // are added here. Adding or moving one means changing every row in addKnownFigureRows.
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("tz");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("expected");
        addKnownFigureRows();
    }
    void figuresOfKnownLog() {
        QFETCH(QStringList, args);
        QFETCH(QString, tz);
        QFETCH(QString, path);
        QFETCH(QString, expected);
        // The row's arguments come after the fixed ones, so a row lists only its grouping and
        // filters. The zone decides on which day and in which hour a load counts.
        const Run run = runProgram(
            QStringLiteral(TQX_REPORT_PATH),
            QStringList{QStringLiteral("--log"), kLog, QStringLiteral("--json")} + args, tz);
        QVERIFY2(run.exit == 0, qPrintable(run.err));
        // The fixture's fourth line is damaged on purpose. It has to be named with any grouping
        // and any filter, since reading the log comes before choosing from it.
        QVERIFY2(run.err.contains(QStringLiteral("line 4: skipped")), qPrintable(run.err));
        // The value at the path is compared as a whole, so where the path leads to an object or a
        // list, an added, missing or renamed key fails as well as a wrong figure. Key order plays
        // no part, but the order of a list does.
        const QJsonValue got = at(QJsonDocument::fromJson(run.out).object(), path);
        const QJsonValue want = parse(expected.toUtf8().constData());
        // The value found is printed inside an array, as a JSON document cannot hold a bare value.
        QVERIFY2(got == want, qPrintable(QStringLiteral("got %1").arg(QString::fromUtf8(
                                  QJsonDocument(QJsonArray{got}).toJson(QJsonDocument::Compact)))));
    }

    // A day starts at its first moment, also where the clocks skip midnight; a moment the
    // clocks skip is refused saying so; one that happens twice is the later one.
    void spansAtClockChanges_data() {
        QTest::addColumn<QString>("tz");
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("since"); // the span's start as the JSON has it
        QTest::addColumn<QString>("until");
        QTest::addColumn<QString>("refused"); // a part of the usage error, or empty
        // Chile's clocks go from UTC-4 to UTC-3 at midnight, so 6 September starts at 01:00 local
        // time, which is 04:00 UTC. The end of the span is the following midnight, now at UTC-3,
        // which is 03:00 UTC on the 7th. The day has 23 hours, so adding 24 hours to its start
        // would give a wrong end.
        QTest::newRow("Santiago: midnight skipped")
            << "America/Santiago" << QStringList{"--since", "2026-09-06", "--until", "2026-09-06"}
            << "2026-09-06T04:00:00Z"
            << "2026-09-07T03:00:00Z"
            << "";
        // Midnight at UTC+2 would be 22:00 UTC of the day before, and at that very moment the
        // clocks show 01:00 at UTC+3. The first moment of the 29th is thus 22:00 UTC on the 28th.
        QTest::newRow("Beirut: midnight skipped")
            << "Asia/Beirut" << QStringList{"--since", "2026-03-29"} << "2026-03-28T22:00:00Z"
            << ""
            << "";
        // The clocks go from UTC-1 to UTC at what would have been midnight, so the day begins at
        // 01:00 local time, which is now also 01:00 UTC.
        QTest::newRow("Azores: midnight skipped")
            << "Atlantic/Azores" << QStringList{"--since", "2026-03-29"} << "2026-03-29T01:00:00Z"
            << ""
            << "";
        // The clocks jump from 02:00 to 03:00, so 02:30 never comes. Only a time of day given by
        // the user is refused. A bare date, as in the rows above, moves on to the day's first
        // moment.
        QTest::newRow("Berlin: a moment in the gap")
            << "Europe/Berlin" << QStringList{"--since", "2026-03-29T02:30"} << ""
            << ""
            << "does not exist in Europe/Berlin";
        // 02:30 comes first at UTC+2, which is 00:30 UTC, and again an hour later at UTC+1, which
        // is 01:30 UTC. Without an offset the second one is taken.
        QTest::newRow("Berlin: a moment twice, the later")
            << "Europe/Berlin" << QStringList{"--since", "2026-10-25T02:30"}
            << "2026-10-25T01:30:00Z"
            << ""
            << "";
        // An offset in the argument settles which of the two is meant: 02:30 at +02:00 is 00:30
        // UTC.
        QTest::newRow("Berlin: a moment twice, the earlier by its offset")
            << "Europe/Berlin" << QStringList{"--since", "2026-10-25T02:30+02:00"}
            << "2026-10-25T00:30:00Z"
            << ""
            << "";
    }
    void spansAtClockChanges() {
        QFETCH(QString, tz);
        QFETCH(QStringList, args);
        QFETCH(QString, since);
        QFETCH(QString, until);
        QFETCH(QString, refused);
        const Run run = runProgram(
            QStringLiteral(TQX_REPORT_PATH),
            QStringList{QStringLiteral("--log"), kLog, QStringLiteral("--json")} + args, tz);
        // A refused argument must end with 64 and name the reason. No report is written then, so
        // the rows leave the span's columns empty and the test stops here.
        if (!refused.isEmpty()) {
            QCOMPARE(run.exit, 64);
            QVERIFY2(run.err.contains(refused), qPrintable(run.err));
            return;
        }
        QVERIFY2(run.exit == 0, qPrintable(run.err));
        const QJsonObject figures = QJsonDocument::fromJson(run.out).object();
        QCOMPARE(figures.value("since").toString(), since);
        // Rows that give no --until leave this column empty, as the end of the span is then not
        // theirs to fix.
        if (!until.isEmpty()) {
            QCOMPARE(figures.value("until").toString(), until);
        }
    }

    // The tables a person reads carry the same figures.
    void textTables() {
        // Without --json or --html the report is written as plain text to standard output.
        const Run run =
            runProgram(QStringLiteral(TQX_REPORT_PATH), {QStringLiteral("--log"), kLog});
        QCOMPARE(run.exit, 0);
        const QString text = QString::fromUtf8(run.out);
        // The spaces are part of the check, as they are what lines up the columns. Longer lines
        // are put together from adjacent literals. The figures are those of the JSON: 3 of 4 loads
        // are 75.0 %, and 7 of 11 are 63.6 %.
        for (const char* line : {"2026-03-02  bench1       4          3     75.0      19.0   19.9  "
                                 "           0          1",
                                 "total                   11          7     63.6      20.0   28.5",
                                 "    2  timed-out     Timed out - please see Help"}) {
            QVERIFY2(text.contains(QLatin1String(line)), qPrintable(text));
        }
        // The summary of one day against the day before.
        const Run day = runProgram(QStringLiteral(TQX_REPORT_PATH),
                                   {QStringLiteral("--log"), kLog, QStringLiteral("--since"),
                                    QStringLiteral("2026-03-03"), QStringLiteral("--until"),
                                    QStringLiteral("2026-03-03")});
        QCOMPARE(day.exit, 0);
        const QString summary = QString::fromUtf8(day.out);
        // bench1 has 2 of 3 loads confirmed, 66.7 %, after 3 of 4, 75.0 %, the day before, hence
        // -8.3. In total it is 3 of 5 after 4 of 6, 60.0 against 66.7. A firmware not loaded on
        // the day still has its row, with dashes where there is nothing to work out. The first
        // literal spans the heading and both stations, so it checks their order as well.
        for (const char* line :
             {"station  loads  confirmed  yield %  before %  change  median s  release\n"
              "bench1       3          2     66.7      75.0    -8.3      19.0  TQX520 release 42 "
              "(2.11.0)\n"
              "bench2       2          1     50.0      50.0     0.0      25.0  none\n",
              "tqx520-v2.s19 aaaaaaaaaaaa      0          0        -      66.7       -         -\n",
              "total                           5          3     60.0      66.7    -6.7      "
              "21.0\n"}) {
            QVERIFY2(summary.contains(QLatin1String(line)), qPrintable(summary));
        }
        // By release, the loads of no release are one row that says so.
        const Run byRelease = runProgram(
            QStringLiteral(TQX_REPORT_PATH),
            {QStringLiteral("--log"), kLog, QStringLiteral("--by"), QStringLiteral("release")});
        QCOMPARE(byRelease.exit, 0);
        const QString rows = QString::fromUtf8(byRelease.out);
        // bench1 has 4 loads on 2 March. The 3 without a release stand together in one row, and
        // the remaining one is not mixed in with them.
        for (const char* line :
             {"2026-03-02  bench1   no release                      3          2",
              "2026-03-03  bench1   TQX520 release 42 (2.11.0)      3          2"}) {
            QVERIFY2(rows.contains(QLatin1String(line)), qPrintable(rows));
        }
    }

    // Failed loads whose messages pass 300 characters, astral ones (two UTF-16 units each)
    // among them right at the cut: messages alike in their first 300 characters count as one.
    QString longMessageLog() {
        // The fixture's first record serves as the model, so the records made here have the fields
        // the programs expect without listing them again. That line must stay a complete record.
        // An empty path tells the caller that a file could not be opened.
        QFile sample(kLog);
        if (!sample.open(QIODevice::ReadOnly)) {
            return {};
        }
        const QJsonObject model = QJsonDocument::fromJson(sample.readLine()).object();
        // One character to a reader and to a count of code points, but two units in a QString. A
        // cut that counts units falls at another place and may split the pair.
        const QString astral = QStringLiteral("\U0001D538"); // MATHEMATICAL DOUBLE-STRUCK A
        // The first two share 299 letters and the astral character, 300 in all, and differ only
        // after it. The third and fourth share 150 astral characters and 150 times b. The fifth
        // has its c as the 300th character, so it stands apart. That makes three different
        // messages. Counted in UTF-16 units, the 150 astral characters alone would fill 300 and
        // the last three messages would wrongly become one.
        const QStringList messages{
            QString(299, u'a') + astral + QStringLiteral(" first"),
            QString(299, u'a') + astral + QStringLiteral(" second"),
            astral.repeated(150) + QString(200, u'b'),
            astral.repeated(150) + QString(150, u'b') + QStringLiteral("c"),
            astral.repeated(150) + QString(149, u'b') + QStringLiteral("c"),
        };
        const QString path = dir_.filePath(QStringLiteral("long-messages.jsonl"));
        QFile log(path);
        if (!log.open(QIODevice::WriteOnly)) {
            return {};
        }
        // The five loads start a minute apart on 2 March and last 30 seconds each, so they fall on
        // one day in the zones used here.
        const QDateTime first(QDate(2026, 3, 2), QTime(8, 0), Qt::UTC);
        for (qsizetype i = 0; i < messages.size(); ++i) {
            // A copy of the model, so that only the fields set below differ between the records.
            // The id has to be new each time, because a record whose id was already read is
            // counted once.
            QJsonObject record = model;
            record["id"] = QUuid::createUuid().toString(QUuid::WithoutBraces);
            record["start"] = first.addSecs(i * 60).toString(Qt::ISODateWithMs);
            record["end"] = first.addSecs(i * 60 + 30).toString(Qt::ISODateWithMs);
            record["outcome"] = QStringLiteral("timed-out");
            record["exit_code"] = 3;
            record["message"] = messages.at(i);
            log.write(QJsonDocument(record).toJson(QJsonDocument::Compact) + '\n');
        }
        return path;
    }

    // Shipped to the database, the same log gives the same figures there, by every grouping.
    void databaseAgreesWithLog_data() {
        // Both reports of a row get the same arguments, so no expected figures are needed here:
        // the log's report, checked by hand-worked values in figuresOfKnownLog, is the measure for
        // the database's.
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<bool>("longMessages"); // else the log worked out by hand
        QTest::newRow("by station") << QStringList{} << false;
        QTest::newRow("by slot") << QStringList{"--by", "slot"} << false;
        // This span begins and ends within a day, so it also covers days that count only in part.
        QTest::newRow("by firmware, filtered")
            << QStringList{"--by",    "firmware",        "--since", "2026-03-02T09:00",
                           "--until", "2026-03-03T14:10"}
            << false;
        QTest::newRow("one station") << QStringList{"--station", "bench1"} << false;
        QTest::newRow("by release") << QStringList{"--by", "release"} << false;
        QTest::newRow("long messages, astral characters at the cut") << QStringList{} << true;
    }
    void databaseAgreesWithLog() {
        QFETCH(QStringList, args);
        QFETCH(bool, longMessages);
        // Kept for all rows of this test, as starting a server and shipping a log is the slow
        // part. The list holds the databases already filled, so a row finds its data whether or
        // not another row ran before it.
        static PgServer server;
        static QStringList shipped;
        // The two logs go to databases of their own, so that the long messages do not change the
        // figures worked out for the fixture.
        const QString db = longMessages ? QStringLiteral("longmessages") : QStringLiteral("report");
        const QString log = longMessages ? longMessageLog() : kLog;
        QVERIFY(!log.isEmpty());
        if (!server.isRunning()) {
            const QString problem = server.start();
            QVERIFY2(problem.isEmpty(), qPrintable(problem));
        }
        if (!shipped.contains(db)) {
            // execute() answers with the error's text, so an empty answer is success.
            QVERIFY(server.execute(QStringLiteral("CREATE DATABASE %1").arg(db)).isEmpty());
            // The copy is named after its database because QFile::copy refuses to overwrite a
            // file. Shipping a copy also keeps the fixture in the source tree out of the shipping
            // program's reach.
            const QString copy = dir_.filePath(db + QStringLiteral("-shipped.jsonl"));
            QVERIFY(QFile::copy(log, copy));
            const Run ship = runProgram(
                QStringLiteral(TQX_SHIP_PATH),
                {QStringLiteral("--db"), server.conninfo(db), QStringLiteral("--log"), copy});
            QVERIFY2(ship.exit == 0, qPrintable(ship.err));
            // Noted only after the shipping succeeded, so the list never names a database that was
            // left half filled.
            shipped << db;
        }
        // Both reports run in Berlin's time, so days are cut at the same moments. The zone differs
        // from UTC on purpose: a database that grouped by UTC days would put the fixture's late
        // load of 3 March on another day than the log does.
        const Run fromLog =
            runProgram(QStringLiteral(TQX_REPORT_PATH),
                       QStringList{QStringLiteral("--log"), log, QStringLiteral("--json")} + args,
                       QStringLiteral("Europe/Berlin"));
        const Run fromDb = runProgram(
            QStringLiteral(TQX_REPORT_PATH),
            QStringList{QStringLiteral("--db"), server.conninfo(db), QStringLiteral("--json")} +
                args,
            QStringLiteral("Europe/Berlin"));
        const QString differ = sourcesDiffer(fromLog, fromDb);
        QVERIFY2(differ.isEmpty(), qPrintable(differ));
        if (longMessages) {
            // Three failures, each cut whole at its 300th character.
            const QJsonObject figures = QJsonDocument::fromJson(fromLog.out).object();
            // The list is kept as text only to be shown if the count is wrong.
            const QByteArray failures =
                QJsonDocument(figures.value(QStringLiteral("top_failures")).toArray())
                    .toJson(QJsonDocument::Compact);
            QVERIFY2(figures.value(QStringLiteral("top_failures")).toArray().size() == 3,
                     failures.constData());
            for (const QJsonValue& f : figures.value(QStringLiteral("top_failures")).toArray()) {
                const QString text = f.toObject().value(QStringLiteral("message")).toString();
                // Counted in code points, each message has exactly 300. QString's own size would
                // be 301 for the one with a single astral character and 450 for those with 150 of
                // them, so size() cannot be used here.
                QCOMPARE(text.toUcs4().size(), 300);
            }
        }
    }

    // Thousands of loads over six days (a change to summer time among them), shipped in two
    // parts with the later loads first, so that units' first loads arrive after their retries:
    // the figures from the database's rollups, and from the rows at the span's partial days,
    // are the log's. Each span has its end, so that both reports measure the previous span alike.
    void rollupsAgreeWithRows_data() {
        // The spans are chosen by how they lie to whole hours and days: whole days, days cut at
        // one or both ends, a span inside one day, and zones whose days do not start on a full
        // hour of UTC. Together with the groupings they reach the different ways a figure can be
        // put together from rollups and rows.
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("tz");
        QTest::newRow("all, UTC") << QStringList{} << QStringLiteral("UTC");
        QTest::newRow("all, Berlin") << QStringList{} << QStringLiteral("Europe/Berlin");
        QTest::newRow("whole days and the span before")
            << QStringList{"--since", "2026-03-29", "--until", "2026-04-01"}
            << QStringLiteral("UTC");
        QTest::newRow("partial days at both ends")
            << QStringList{"--since", "2026-03-27T13:30", "--until", "2026-03-30T07:15"}
            << QStringLiteral("Europe/Berlin");
        QTest::newRow("one station by firmware")
            << QStringList{"--station", "bench2",     "--by",    "firmware",
                           "--since",   "2026-03-28", "--until", "2026-04-01"}
            << QStringLiteral("Europe/Berlin");
        QTest::newRow("within one day")
            << QStringList{"--since", "2026-03-28T09:00", "--until", "2026-03-28T17:00"}
            << QStringLiteral("Europe/Berlin");
        QTest::newRow("by slot") << QStringList{"--by",    "slot",
                                                "--since", "2026-03-28T06:00",
                                                "--until", "2026-04-01"}
                                 << QStringLiteral("UTC");
        QTest::newRow("by slot, Berlin")
            << QStringList{"--by", "slot"} << QStringLiteral("Europe/Berlin");
        QTest::newRow("by release, Berlin")
            << QStringList{"--by", "release"} << QStringLiteral("Europe/Berlin");
        // Kolkata is 5:30 ahead of UTC, so its midnight is 18:30 UTC. Sums kept by the full UTC
        // hour cannot be cut there, which is what makes this zone worth a row of its own.
        QTest::newRow("a zone of half hours")
            << QStringList{"--since", "2026-03-28", "--until", "2026-04-01"}
            << QStringLiteral("Asia/Kolkata");
        QTest::newRow("a zone of half hours, all")
            << QStringList{} << QStringLiteral("Asia/Kolkata");
        QTest::newRow("by slot in a zone of half hours")
            << QStringList{"--by", "slot", "--since", "2026-03-27T10:10", "--until", "2026-04-02"}
            << QStringLiteral("Asia/Kolkata");
        // Kathmandu is 5:45 ahead, so a day begins at 18:15 UTC. Only sums by the quarter of an
        // hour, or the rows themselves, can be divided at such a moment.
        QTest::newRow("a zone of quarter hours, by release")
            << QStringList{"--by", "release", "--since", "2026-03-27", "--until", "2026-03-31"}
            << QStringLiteral("Asia/Kathmandu");
        QTest::newRow("half hours behind UTC, one station by firmware")
            << QStringList{"--station", "bench1", "--by", "firmware"}
            << QStringLiteral("America/St_Johns");
    }
    void rollupsAgreeWithRows() {
        QFETCH(QStringList, args);
        QFETCH(QString, tz);
        // The server and the connection string outlive the rows. An empty string means that the
        // database is still to be made, and the log with all records stays in the temporary folder
        // for the later rows.
        static PgServer server;
        static QString db;
        const QString all = dir_.filePath(QStringLiteral("rollups.jsonl"));
        if (db.isEmpty()) {
            const QString problem = server.start();
            QVERIFY2(problem.isEmpty(), qPrintable(problem));
            QVERIFY(server.execute(QStringLiteral("CREATE DATABASE rollups")).isEmpty());
            const QString conninfo = server.conninfo(QStringLiteral("rollups"));
            const int loads = 1200;
            const QString early = dir_.filePath(QStringLiteral("rollups-early.jsonl"));
            const QString late = dir_.filePath(QStringLiteral("rollups-late.jsonl"));
            QFile earlyFile(early), lateFile(late), allFile(all);
            QVERIFY(earlyFile.open(QIODevice::WriteOnly) && lateFile.open(QIODevice::WriteOnly) &&
                    allFile.open(QIODevice::WriteOnly));
            // 1200 loads at 433 seconds apart are 519,600 seconds, a little over six days: from
            // midnight UTC on 26 March to shortly after midnight on 1 April. The clocks in Berlin
            // change on the 29th, inside this stretch.
            const QDateTime first(QDate(2026, 3, 26), QTime(0, 0), Qt::UTC);
            for (int n = 0; n < loads; ++n) {
                // Every 11th load times out, every 13th ends in a device error unless it already
                // timed out, and every 29th that is neither fails at the port. Load 143, divisible
                // by 11 and 13, counts as timed out. The outcome and the message below test the
                // flags in this same order, so they always fit together.
                const bool timedOut = n % 11 == 0, deviceError = n % 13 == 0 && !timedOut;
                const bool failed = timedOut || deviceError || n % 29 == 0;
                // The fields follow from n, so a failure can be repeated, apart from the ids.
                // Slots change every third load, so each host meets all four. The remainder of 7
                // adds up to 6 ms to the start. Load times lie between 15 and 25 s and have
                // thousandths, load 3 for example 15 + 1.1 + 0.003 = 16.103, so that a difference
                // in rounding or in interpolating would show. Firmware changes at the middle,
                // where the log is also split.
                QJsonObject record{
                    {"id", QUuid::createUuid().toString(QUuid::WithoutBraces)},
                    {"start",
                     first.addMSecs(qint64(n) * 433000 + n % 7).toString(Qt::ISODateWithMs)},
                    {"host", QStringLiteral("host%1").arg(n % 3)},
                    {"slot", QStringLiteral("Bench %1").arg(QChar(u'A' + (n / 3) % 4))},
                    {"firmware", QJsonObject{{"path", n < loads / 2 ? "/srv/fw/tqx520-v2.s19"
                                                                    : "/srv/fw/tqx520-v3.s19"},
                                             {"sha256", QString(64, n < loads / 2 ? u'a' : u'b')}}},
                    {"outcome", timedOut      ? "timed-out"
                                : deviceError ? "device-error"
                                : failed      ? "port-error"
                                              : "confirmed"},
                    {"seconds", 15.0 + (n * 37 % 100) / 10.0 + (n % 5) * 0.001},
                    {"message", timedOut ? "Timed out - please see Help"
                                : deviceError
                                    ? QStringLiteral("The device answered \"error %1\"").arg(n % 3)
                                : failed ? "Lost the device"
                                         : ""}};
                // The release changes from 41 to 42 at the same load as the firmware, so both
                // parts shipped have one release and some loads without any.
                if (n % 4 != 3) { // the others loaded a file named directly
                    record.insert("release", QJsonObject{{"product", "TQX520"},
                                                         {"number", n < loads / 2 ? 41 : 42},
                                                         {"version", "2.11.0"}});
                }
                if (n % 3 != 0) { // the first station's loads carry its host alone
                    record.insert("station", QStringLiteral("bench%1").arg(n % 3));
                }
                // Units come in pairs (a retry within minutes); every tenth load is a unit's
                // retry days later, and every tenth has no serial.
                const int unit = n % 10 == 8 ? (n - 701) / 2 : n / 2;
                if (n % 10 != 9 && unit >= 0) {
                    record.insert("unit",
                                  QJsonObject{{"serial", QStringLiteral("TQX-%1").arg(unit)},
                                              {"serial_source", "scan"}});
                }
                const QByteArray line = QJsonDocument(record).toJson(QJsonDocument::Compact) + '\n';
                (n < loads / 2 ? earlyFile : lateFile).write(line);
            }
            // Closed before they are read again, as lines still in the buffer would be missing
            // from the shipped parts and from the joined log.
            earlyFile.close();
            lateFile.close();
            // The joined log gets the parts in the order they are shipped, so the log's report too
            // meets the later loads first and has to find a unit's first load by its time, not by
            // its place.
            for (const QString& part : {late, early}) {
                QFile in(part);
                QVERIFY(in.open(QIODevice::ReadOnly));
                allFile.write(in.readAll());
                const Run ship =
                    runProgram(QStringLiteral(TQX_SHIP_PATH),
                               {QStringLiteral("--db"), conninfo, QStringLiteral("--log"), part});
                QVERIFY2(ship.exit == 0, qPrintable(ship.err));
            }
            allFile.close();
            // Every load is in the rollups once, and every unit's first load once.
            QCOMPARE(server.queryValue(QStringLiteral("SELECT sum(loads) FROM load_hours"),
                                       QStringLiteral("rollups")),
                     QString::number(loads));
            // These tables sum the same loads by other steps, so each must come to 1200 too. A
            // load missed or added twice during one of the two shipments shows here with the table
            // at fault, before any report is compared.
            for (const char* table : {"load_days", "slot_hours", "load_quarters"}) {
                QCOMPARE(server.queryValue(
                             QStringLiteral("SELECT sum(loads) FROM %1").arg(QLatin1String(table)),
                             QStringLiteral("rollups")),
                         QString::number(loads));
            }
            // One query gives two figures as one text: the number of units, and how many rows have
            // an impossible number of confirmed ones. The expected text is the number of different
            // serials followed by " 0". count(DISTINCT) passes over the loads without a serial,
            // which belong to no unit.
            QCOMPARE(server.queryValue(QStringLiteral("SELECT sum(units) || ' ' || count(*) FILTER "
                                                      "(WHERE confirmed < 0 OR confirmed > units) "
                                                      "FROM first_hours"),
                                       QStringLiteral("rollups")),
                     server.queryValue(QStringLiteral("SELECT count(DISTINCT unit_serial) || ' 0' "
                                                      "FROM loads"),
                                       QStringLiteral("rollups")));
            // Set last, after shipping and the sums have been checked, since a filled string tells
            // the later rows that the database is ready.
            db = conninfo;
        }
        // Runs the report on either source with the row's own arguments and zone, so the two runs
        // cannot differ in anything but where they read.
        const auto report = [&](const QStringList& source) {
            return runProgram(QStringLiteral(TQX_REPORT_PATH),
                              source + QStringList{QStringLiteral("--json")} + args, tz);
        };
        // The log's report is kept, because the recount below is held against the same figures and
        // needs no second reading of the log.
        const Run fromLog = report({QStringLiteral("--log"), all});
        QString differ = sourcesDiffer(fromLog, report({QStringLiteral("--db"), db}));
        QVERIFY2(differ.isEmpty(), qPrintable(differ));
        // One row is enough for the recount, as it counts the whole database again whatever span
        // the row asks for. It works on the database the rows share.
        if (QTest::currentDataTag() == QByteArrayLiteral("all, UTC")) {
            // Counted again from load_facts, the rollups give the same figures.
            QVERIFY(server
                        .execute(QStringLiteral("SELECT tqxload_recount_rollups()"),
                                 QStringLiteral("rollups"))
                        .isEmpty());
            differ = sourcesDiffer(fromLog, report({QStringLiteral("--db"), db}));
            QVERIFY2(differ.isEmpty(), qPrintable(differ));
        }
    }

    // A database set up before the report's narrow copy existed: the report says what to do,
    // and once the tables are brought up to date it counts the loads shipped before.
    void olderDatabaseBroughtUpToDate() {
        // A server of its own, because this test takes tables away and must not do so under
        // another test's feet.
        PgServer server;
        const QString problem = server.start();
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        QVERIFY(server.execute(QStringLiteral("CREATE DATABASE older")).isEmpty());
        const QString db = server.conninfo(QStringLiteral("older"));
        const QString copy = dir_.filePath(QStringLiteral("older.jsonl"));
        QVERIFY(QFile::copy(kLog, copy));
        const Run ship = runProgram(QStringLiteral(TQX_SHIP_PATH),
                                    {QStringLiteral("--db"), db, QStringLiteral("--log"), copy});
        QVERIFY2(ship.exit == 0, qPrintable(ship.err));
        // What the first layout was: the loads alone.
        QVERIFY(server
                    .execute(kDropViews +
                                 QStringLiteral("DROP TRIGGER loads_facts ON loads; DROP FUNCTION "
                                                "load_facts_add(); DROP TABLE load_facts; DROP "
                                                "FUNCTION tqxload_has_load(uuid); DROP TABLE "
                                                "tqxload_identity; ALTER TABLE loads DROP COLUMN "
                                                "station; UPDATE tqxload_schema SET version = 1"),
                             QStringLiteral("older"))
                    .isEmpty());
        // The same command is run before and after the upgrade, so what changes is the database
        // alone.
        const QStringList report{QStringLiteral("--db"), db, QStringLiteral("--json")};
        const Run refused = runProgram(QStringLiteral(TQX_REPORT_PATH), report);
        QVERIFY(refused.exit != 0);
        // The wording is checked since it names the command that the next step runs. A refusal
        // that did not say how to go on would leave the reader stuck.
        QVERIFY2(refused.err.contains(QStringLiteral("run tqxload-ship --check once")),
                 qPrintable(refused.err));

        // --check brings the tables up to date without shipping anything: it is given no log. The
        // loads found afterwards must therefore be the ones already in the database.
        const Run check = runProgram(QStringLiteral(TQX_SHIP_PATH),
                                     {QStringLiteral("--check"), QStringLiteral("--db"), db});
        QVERIFY2(check.exit == 0, qPrintable(check.err));
        const Run fromDb = runProgram(QStringLiteral(TQX_REPORT_PATH), report);
        const Run fromLog = runProgram(QStringLiteral(TQX_REPORT_PATH),
                                       {QStringLiteral("--log"), kLog, QStringLiteral("--json")});
        QVERIFY2(fromDb.exit == 0, qPrintable(fromDb.err));
        // Source and conflicts are dropped from both sides without a look at their values. What
        // counts here is that the figures of the loads shipped earlier are the log's.
        QJsonObject log = QJsonDocument::fromJson(fromLog.out).object();
        QJsonObject fromDbJson = QJsonDocument::fromJson(fromDb.out).object();
        log.remove(QStringLiteral("source"));
        fromDbJson.remove(QStringLiteral("source"));
        log.remove(QStringLiteral("conflicts"));
        fromDbJson.remove(QStringLiteral("conflicts"));
        // Guards against two reports that agree on having no loads. A missing total would read as
        // 0 and fail here too.
        QVERIFY(at(log, QStringLiteral("totals/loads")).toInt() > 0);
        QVERIFY2(log == fromDbJson, qPrintable(QString::fromUtf8(fromDb.out)));
        QVERIFY(server.stop().isEmpty());
    }

    // The dashboards' views give the report's figures over the same rows, in the reader's time
    // zone, to the supervisor's role and to no station's; the database got them as an upgrade
    // of tables that already held loads.
    void viewsAgreeWithReport_data() {
        QTest::addColumn<QString>("view");
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("select");
        // The view's name is put in for %1 when the query is run, so the rows share one text.
        const QString everyRow = QStringLiteral("SELECT * FROM %1");
        QTest::newRow("yield per day") << "yield_per_day" << QStringList{} << everyRow;
        QTest::newRow("yield per slot")
            << "yield_per_slot" << QStringList{"--by", "slot"} << everyRow;
        QTest::newRow("yield per firmware")
            << "yield_per_firmware" << QStringList{"--by", "firmware"} << everyRow;
        QTest::newRow("failures per outcome")
            << "failures_per_outcome" << QStringList{} << everyRow;
        // This view has its messages by day, while the report's list covers the whole span, so the
        // days are added up here. The sum is called "count" after the key in the report.
        QTest::newRow("failure messages, summed over days")
            << "failure_messages" << QStringList{}
            << QStringLiteral("SELECT message, outcome, sum(loads) AS count FROM %1 "
                              "GROUP BY message, outcome");
    }
    void viewsAgreeWithReport() {
        QFETCH(QString, view);
        QFETCH(QStringList, args);
        QFETCH(QString, select);
        // Shared by the rows, as in the other database tests. The connection string is set only
        // after the upgrade and the rights have been checked.
        static PgServer server;
        static QString db;
        if (db.isEmpty()) {
            const QString problem = server.start();
            QVERIFY2(problem.isEmpty(), qPrintable(problem));
            QVERIFY(server.execute(QStringLiteral("CREATE DATABASE views")).isEmpty());
            const QString conninfo = server.conninfo(QStringLiteral("views"));
            const QString copy = dir_.filePath(QStringLiteral("views.jsonl"));
            QVERIFY(QFile::copy(kLog, copy));
            const Run ship =
                runProgram(QStringLiteral(TQX_SHIP_PATH),
                           {QStringLiteral("--db"), conninfo, QStringLiteral("--log"), copy});
            QVERIFY2(ship.exit == 0, qPrintable(ship.err));
            // Takes the tables back to layout 3 after the loads were shipped, then makes two
            // roles. The supervisor may read the tables, the loader may only add loads. No right
            // on the views is granted here, since they do not exist yet: the upgrade has to work
            // out who may read them from the rights on the tables.
            QVERIFY(
                server
                    .execute(kDropViews + QStringLiteral("UPDATE tqxload_schema SET version = 3; "
                                                         "CREATE ROLE supervisor; CREATE ROLE "
                                                         "loader; GRANT SELECT ON loads, "
                                                         "load_facts TO supervisor; GRANT "
                                                         "INSERT ON loads TO loader"),
                             QStringLiteral("views"))
                    .isEmpty());
            const Run check =
                runProgram(QStringLiteral(TQX_SHIP_PATH),
                           {QStringLiteral("--check"), QStringLiteral("--db"), conninfo});
            QVERIFY2(check.exit == 0, qPrintable(check.err));
            // The number is that of the newest layout, so it has to be raised here when the layout
            // changes.
            QVERIFY2(check.out.contains("layout 9"), check.out.constData());
            // The role is set in the same call as the query, so that both run in one session.
            // Success would give an empty text, so the check for "permission denied" also fails if
            // the view can be read after all.
            const QString refused =
                server.execute(QStringLiteral("SET ROLE loader; SELECT * FROM yield_per_day"),
                               QStringLiteral("views"));
            QVERIFY2(refused.contains(QStringLiteral("permission denied")), qPrintable(refused));
            db = conninfo;
        }
        // The log's report gives the expected rows, in the same zone the session is set to below.
        // In Berlin the fixture's load from the last hour of 3 March UTC belongs to 4 March, so a
        // view that cut days by UTC would differ.
        const Run report =
            runProgram(QStringLiteral(TQX_REPORT_PATH),
                       QStringList{QStringLiteral("--log"), kLog, QStringLiteral("--json")} + args,
                       QStringLiteral("Europe/Berlin"));
        QVERIFY2(report.exit == 0, qPrintable(report.err));
        const QJsonArray want =
            sorted(reportAsView(view, QJsonDocument::fromJson(report.out).object()));
        // Without this, a view without rows would agree with a report without rows.
        QVERIFY(!want.isEmpty());
        // Zone and role are set before the query in the same session, and json_agg packs the
        // view's rows into the single value that queryValue gives back. It promises no order, so
        // both sides are sorted before they are compared.
        const QString got =
            server.queryValue(QStringLiteral("SET TIME ZONE 'Europe/Berlin'; SET ROLE supervisor; "
                                             "SELECT json_agg(v) FROM (%1) v")
                                  .arg(select.arg(view)),
                              QStringLiteral("views"));
        const QJsonArray gotRows = sorted(QJsonDocument::fromJson(got.toUtf8()).array());
        QVERIFY2(gotRows == want,
                 qPrintable(got + u'\n' +
                            QString::fromUtf8(QJsonDocument(want).toJson(QJsonDocument::Compact))));
    }

    // A record's text never reaches the terminal or the page raw: a host name with terminal
    // commands, a line break and a right-to-left override stays one visible cell.
    void controlCharactersShown_data() {
        QTest::addColumn<QString>("output");
        QTest::newRow("text") << QString();
        QTest::newRow("page") << QStringLiteral("page.html");
    }
    void controlCharactersShown() {
        QFETCH(QString, output);
        const QString log = dir_.filePath(QStringLiteral("controls.jsonl"));
        QFile file(log);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(R"({"id":"6a1f0c2e-1b2d-4c3e-8f40-5a6b7c8d9e0f","start":"2026-03-02T09:00:00Z",)"
                   R"("host":"bench\u001b[2J\u0007\nX\u202eevil","slot":"A\u2028B",)"
                   R"("outcome":"timed-out","seconds":3,)"
                   R"("message":"Timed out\u001b]0;owned\u0007\u0085"})"
                   "\n");
        file.close();
        QStringList args{QStringLiteral("--log"), log, QStringLiteral("--by"),
                         QStringLiteral("slot")};
        const QString page = dir_.filePath(output);
        // For the text row no page is asked for and the path above is not used. What is checked is
        // then standard output, otherwise the page's file.
        if (!output.isEmpty()) {
            args << QStringLiteral("--html") << page;
        }
        const Run run = runProgram(QStringLiteral(TQX_REPORT_PATH), args);
        QVERIFY2(run.exit == 0, qPrintable(run.err));
        QString shown = QString::fromUtf8(run.out);
        if (!output.isEmpty()) {
            QFile html(page);
            QVERIFY(html.open(QIODevice::ReadOnly));
            shown = QString::fromUtf8(html.readAll());
        }
        // Apart from the line break that ends rows, none of these may appear: the controls below
        // 0x20, 0x7f, the C1 controls 0x80 to 0x9f, the separators and direction marks U+2028 to
        // U+202E, and the isolates U+2066 to U+2069. The check covers the whole output, not just
        // the cells.
        for (const QChar c : shown) {
            const char16_t u = c.unicode();
            QVERIFY2(u == u'\n' || (u >= 0x20 && u != 0x7f && (u < 0x80 || u > 0x9f) &&
                                    (u < 0x2028 || u > 0x202e) && (u < 0x2066 || u > 0x2069)),
                     qPrintable(QStringLiteral("U+%1 written raw").arg(uint(u), 4, 16)));
        }
        for (const char* escaped : {R"(bench\x1b[2J\x07\x0aX\u202eevil)", R"(A\u2028B)",
                                    R"(Timed out\x1b]0;owned\x07\x85)"}) {
            QVERIFY2(shown.contains(QLatin1String(escaped)), escaped);
        }
        // \S+ between "bench" and "evil" allows neither a blank nor a line break, so the host name
        // has to stay in one cell. The figures after the slot are 1 load, 0 confirmed and 0.0 %.
        if (output.isEmpty()) {
            // The row is one line: the day, the station, the slot and the figures.
            QVERIFY2(shown.contains(QRegularExpression(
                         QStringLiteral(R"(\n2026-03-02  bench\S+evil  A\\u2028B +1 +0 +0\.0)"))),
                     qPrintable(shown));
        }
    }

    // One reading of a damaged log: the report from the log and from the database it was
    // shipped to count the same loads, and each line left out is named with its reason.
    void damagedLogReadAlike() {
        const QString log = dir_.filePath(QStringLiteral("damaged.jsonl"));
        QFile file(log);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // Makes one line's object without its line end, so a caller can leave that out. n has to
        // be a single digit, because it is put in as the last digit of the id and as the last
        // digit of the minute.
        const auto record = [](int n, const QByteArray& fields) {
            return "{\"id\":\"6a1f0c2e-1b2d-4c3e-8f40-5a6b7c8d9e0" + QByteArray::number(n) +
                   "\",\"start\":\"2026-03-02T09:0" + QByteArray::number(n) +
                   ":00Z\",\"host\":\"clone\",\"outcome\":\"confirmed\"," + fields + "}";
        };
        file.write(record(1, "\"station\":\"Line 1\",\"seconds\":20") + '\n');
        file.write(record(2, "\"station\":\"Line 2\",\"seconds\":30") + '\n');
        // A raw NUL inside a string: no JSON, but Qt reads it, and so must the database.
        file.write(record(3, QByteArray("\"station\":\"Line 1\",\"message\":\"a") + '\0' +
                                 "b\",\"seconds\":10") +
                   '\n');
        // The times in this line and the next are out of range, but the loads themselves are
        // sound. They count as loads and are left out of the seconds alone.
        file.write(record(4, "\"station\":\"Line 1\",\"seconds\":1e308") + '\n');
        file.write(record(5, "\"station\":\"Line 2\",\"seconds\":-1") + '\n');
        file.write("{\"id\":\"6a1f0c2e-1b2d-4c3e-8f40-5a6b7c8d9e06\",\"start\":"
                   "\"1970-01-01T00:00:00Z\",\"outcome\":\"confirmed\"}\n");
        // 1100 KiB are 1,126,400 bytes, just over the 1,048,576 a line may have.
        file.write("{\"message\":\"" + QByteArray(1100 * 1024, 'x') + "\"}\n");
        // Written without a line end on purpose, as a record still being written would look. It is
        // a good record otherwise, so only the missing line end can be the reason for leaving it
        // out.
        file.write(record(7, "\"station\":\"Line 2\",\"seconds\":40"));
        file.close();

        const Run fromLog = runProgram(QStringLiteral(TQX_REPORT_PATH),
                                       {QStringLiteral("--log"), log, QStringLiteral("--json")});
        QVERIFY2(fromLog.exit == 0, qPrintable(fromLog.err));
        for (const char* told :
             {"line 4: seconds 1e+308 is no load time", "line 5: seconds -1 is no load time",
              "line 6: skipped, no valid start time", "line 7: skipped, longer than 1048576",
              "line 8: skipped, no line end"}) {
            QVERIFY2(fromLog.err.contains(QLatin1String(told)), qPrintable(fromLog.err));
        }
        QJsonObject byLog = QJsonDocument::fromJson(fromLog.out).object();
        QCOMPARE(at(byLog, QStringLiteral("totals/loads")).toInt(), 5);
        QCOMPARE(at(byLog, QStringLiteral("totals/median_seconds")).toDouble(), 20.0);
        // Grouped by the station each record names, not by the host the clones share.
        QCOMPARE(at(byLog, QStringLiteral("rows/0/station")).toString(), QStringLiteral("Line 1"));
        QCOMPARE(at(byLog, QStringLiteral("rows/1/station")).toString(), QStringLiteral("Line 2"));

        PgServer server;
        QVERIFY(server.start().isEmpty());
        QVERIFY(server.execute(QStringLiteral("CREATE DATABASE damaged")).isEmpty());
        const QString db = server.conninfo(QStringLiteral("damaged"));
        const Run ship = runProgram(QStringLiteral(TQX_SHIP_PATH),
                                    {QStringLiteral("--db"), db, QStringLiteral("--log"), log});
        QVERIFY2(ship.exit == 0, qPrintable(ship.err));
        // The shipping program has to leave out the overlong line as well and say so. Otherwise
        // the two sources could only agree by chance.
        QVERIFY2(ship.err.contains(QLatin1String("line 7: skipped, longer than")),
                 qPrintable(ship.err));
        const Run fromDb = runProgram(QStringLiteral(TQX_REPORT_PATH),
                                      {QStringLiteral("--db"), db, QStringLiteral("--json")});
        QVERIFY2(fromDb.exit == 0, qPrintable(fromDb.err));
        QJsonObject byDb = QJsonDocument::fromJson(fromDb.out).object();
        // These two keys differ between the sources by their nature, so they go before the rest is
        // compared.
        byLog.remove(QStringLiteral("source"));
        byDb.remove(QStringLiteral("source"));
        byLog.remove(QStringLiteral("conflicts"));
        byDb.remove(QStringLiteral("conflicts"));
        QVERIFY2(byLog == byDb, qPrintable(QString::fromUtf8(fromLog.out) + u'\n' +
                                           QString::fromUtf8(fromDb.out)));
        QVERIFY(server.stop().isEmpty());
    }

    // Bad intervals are refused before anything is read, naming the option.
    void everyRefusesBadValues_data() {
        QTest::addColumn<QStringList>("args");
        // The value is also the row's name. The option under test stands first in the arguments,
        // because the test looks for args.first() in the error text.
        for (const char* value : {"nan", "0", "-5", "1.5", "86401", "1e9", "99999999999", "x"}) {
            QTest::newRow(value) << QStringList{QStringLiteral("--every"), QLatin1String(value),
                                                QStringLiteral("--html"),
                                                QStringLiteral("page.html")};
        }
        // The interval needs a page to rewrite, so --every alone is refused, and so is --every
        // together with --json.
        QTest::newRow("without a page") << QStringList{"--every", "5"};
        QTest::newRow("with --json") << QStringList{"--every", "5", "--html", "p.html", "--json"};
        QTest::newRow("target nan") << QStringList{"--target", "nan"};
        QTest::newRow("target over 100") << QStringList{"--target", "101"};
    }
    void everyRefusesBadValues() {
        QFETCH(QStringList, args);
        const Run run = runProgram(QStringLiteral(TQX_REPORT_PATH),
                                   QStringList{QStringLiteral("--log"), kLog} + args);
        // A value wrongly accepted could keep the program running at its interval. runProgram
        // would then kill it and give -1, which fails here too.
        QCOMPARE(run.exit, 64);
        QVERIFY2(run.err.contains(args.first()), qPrintable(run.err));
    }

    // On a wall screen: the page is rewritten whole at the interval and reloads itself as
    // often; a source that cannot be read leaves the last page and says so; SIGTERM ends it
    // cleanly.
    void pageKeptCurrent() {
        // A copy, because the log is moved away and added to while the program reads it.
        const QString log = dir_.filePath(QStringLiteral("wall.jsonl"));
        QVERIFY(QFile::copy(kLog, log));
        const QString page = dir_.filePath(QStringLiteral("wall/yield.html"));
        // The page gets a folder to itself, so that its list of files at the end shows anything
        // left behind.
        QVERIFY(QDir().mkpath(dir_.filePath(QStringLiteral("wall"))));
        // Started directly and not by runProgram, which would wait for an end that comes only with
        // the signal below.
        QProcess report;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TZ"), QStringLiteral("UTC"));
        report.setProcessEnvironment(env);
        report.start(QStringLiteral(TQX_REPORT_PATH),
                     {QStringLiteral("--log"), log, QStringLiteral("--html"), page,
                      QStringLiteral("--every"), QStringLiteral("1")});
        QVERIFY(report.waitForStarted());
        // Reads the file anew at each call and gives nothing while there is no page yet, so it can
        // be asked again and again until the page appears.
        const auto pageText = [&page] {
            QFile file(page);
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        };
        QTRY_VERIFY_WITH_TIMEOUT(pageText().contains("</html>"), 20000);
        QVERIFY(pageText().contains("<meta http-equiv=\"refresh\" content=\"1\">"));
        QVERIFY(pageText().contains("<td class=\"n\">11</td>")); // the loads' total
        // The count of 12 is waited for later as the sign of the new record, so it must not be on
        // the page already.
        QVERIFY(!pageText().contains("<td class=\"n\">12</td>"));

        // The source gone: the page stays as it was, and that is said once.
        QVERIFY(QFile::rename(log, log + QStringLiteral(".away")));
        QString err;
        // Reading standard error empties it, and a message may arrive in pieces. Each try
        // therefore adds to the text collected so far, which also keeps it for the count of
        // messages further down.
        QTRY_VERIFY_WITH_TIMEOUT((err += QString::fromLocal8Bit(report.readAllStandardError()))
                                     .contains(QStringLiteral("keeps the figures of")),
                                 20000);
        QVERIFY(pageText().contains("<td class=\"n\">11</td>"));
        // One more record when it is back: the page counts it.
        QVERIFY(QFile::rename(log + QStringLiteral(".away"), log));
        QFile more(log);
        // The log is back under its name before the record is added. Its id is a new one, since a
        // known id would not raise the count.
        QVERIFY(more.open(QIODevice::Append));
        more.write(R"({"id":"6a1f0c2e-1b2d-4c3e-8f40-5a6b7c8d9eff","start":"2026-03-04T10:00:00Z",)"
                   R"("host":"bench1","outcome":"confirmed","seconds":20})"
                   "\n");
        more.close();
        QTRY_VERIFY_WITH_TIMEOUT(pageText().contains("<td class=\"n\">12</td>"), 20000);
        QTRY_VERIFY_WITH_TIMEOUT((err += QString::fromLocal8Bit(report.readAllStandardError()))
                                     .contains(QStringLiteral("current again")),
                                 20000);
        // At one try a second the missing log was probably met more than once, but the message may
        // come only at the change, not at each try.
        QCOMPARE(err.count(QStringLiteral("keeps the figures of")), 1);
        // Nothing but the page in its folder: no temporary file left behind.
        QCOMPARE(QDir(dir_.filePath(QStringLiteral("wall"))).entryList(QDir::Files),
                 QStringList{QStringLiteral("yield.html")});

        // terminate() sends SIGTERM. A normal exit with 0 shows that the program handled the
        // signal and ended by itself, as a process ended by the signal would be reported as a
        // crash.
        report.terminate();
        QVERIFY(report.waitForFinished(20000));
        QCOMPARE(report.exitStatus(), QProcess::NormalExit);
        QCOMPARE(report.exitCode(), 0);
    }

    // The page stands alone: nothing fetched, no script, every chart inline.
    void pageStandsAlone() {
        const QString page = dir_.filePath(QStringLiteral("yield.html"));
        const Run run = runProgram(QStringLiteral(TQX_REPORT_PATH),
                                   {QStringLiteral("--log"), kLog, QStringLiteral("--html"), page,
                                    QStringLiteral("--target"), QStringLiteral("98")});
        QVERIFY2(run.exit == 0, qPrintable(run.err));
        QFile file(page);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray html = file.readAll();
        // The svg has to follow the figure's tag directly, so the chart is part of the page and
        // not a picture beside it.
        for (const char* id : kCharts) {
            QVERIFY2(html.contains(QByteArray("<figure id=\"") + id + "\"><svg"), id);
        }
        // The usual ways for a page to run a script or load something from elsewhere: tags, the
        // src attribute, and imports and addresses in styles.
        for (const char* fetch :
             {"<script", "<link", " src=", "@import", "url(http", "url(//", "url(file"}) {
            QVERIFY2(!html.contains(fetch), fetch);
        }
        // The summary comes first, the per-day detail folded away last.
        const qsizetype summary = html.indexOf("<h2>Per station</h2>");
        // indexOf gives -1 for a missing heading, which would count as standing before the first
        // chart, hence the check for 0 or more.
        QVERIFY(summary >= 0 && summary < html.indexOf("<figure"));
        QVERIFY(html.indexOf("<details>") > html.lastIndexOf("<figure"));
        QVERIFY(html.contains("target 98%"));
    }

    // Many days of many stations with 48 slots each, as a browser reads the page: every chart
    // has its labels, the dates among them, and none is cut to "...".
    void pageLabelsInBrowser_data() {
        QTest::addColumn<int>("days");
        QTest::addColumn<int>("stations");
        QTest::addColumn<QString>("trendTitle");
        QTest::addColumn<QString>("firstDate");
        QTest::addColumn<QString>("aLine");
        QTest::addColumn<QString>("slotTitle");
        // 11 stations with 48 slots are 528 rows, so 20 shown leave 508. "others (3)" means that 8
        // of the 11 stations have a line of their own and the remaining 3 share one.
        QTest::newRow("60 days, 11 stations")
            << 60 << 11 << "Yield per day (% of loads confirmed)"
            << "03-01"
            << "others (3)"
            << "Failure rate per slot, worst 20 (508 more not shown)";
        // From Sunday 1 March: the first week is the one from Monday 23 February.
        QTest::newRow("200 days, per week")
            << 200 << 3 << "Yield per week (% of loads confirmed)"
            << "02-23"
            << "station-02"
            << "Failure rate per slot, worst 20 (124 more not shown)";
    }
    void pageLabelsInBrowser() {
        QFETCH(int, days);
        QFETCH(int, stations);
        QFETCH(QString, trendTitle);
        QFETCH(QString, firstDate);
        QFETCH(QString, aLine);
        QFETCH(QString, slotTitle);
        if (QStandardPaths::findExecutable(QStringLiteral("chromium")).isEmpty()) {
            QSKIP("chromium is not installed (scripts/setup installs it)");
        }
        // The number of days is part of the names of the log and the page, so the two rows do not
        // write over each other's files.
        const QString log = dir_.filePath(QStringLiteral("days-%1.jsonl").arg(days));
        QFile file(log);
        QVERIFY(file.open(QIODevice::WriteOnly));
        const QDate first(2026, 3, 1);
        int n = 0;
        for (int day = 0; day < days; ++day) {
            for (int station = 0; station < stations; ++station) {
                // n runs on over stations and days, and the slot is its remainder by 48. A
                // station's loads move on from day to day, so each station comes to use all 48
                // slots, which the counts in the charts' titles rely on.
                for (int i = 0; i < 6; ++i, ++n) {
                    // About one load in nine fails, spread over stations and slots. Among the
                    // failed ones, odd numbers time out and even ones are device errors, so the
                    // chart by outcome has more than one kind to show.
                    const bool failed = (n * 7 + station) % 9 == 0;
                    const QString outcome = !failed ? QStringLiteral("confirmed")
                                            : n % 2 ? QStringLiteral("timed-out")
                                                    : QStringLiteral("device-error");
                    QJsonObject firmware;
                    // A new firmware every 20 days: v2 to v4 over 60 days, v2 to v11 over 200.
                    firmware.insert(QStringLiteral("path"),
                                    QStringLiteral("/srv/fw/tqx520-v%1.s19").arg(2 + day / 20));
                    firmware.insert(QStringLiteral("sha256"),
                                    QString(64, QLatin1Char(char('a' + day / 20))));
                    QJsonObject record;
                    record.insert(QStringLiteral("id"),
                                  QUuid::createUuid().toString(QUuid::WithoutBraces));
                    record.insert(QStringLiteral("start"),
                                  QDateTime(first.addDays(day), QTime(8 + i, 0), Qt::UTC)
                                      .toString(Qt::ISODate));
                    // The record names no station, only a host with a long domain. The chart is
                    // expected to label it "station-00", so these names also test that the labels
                    // stay short.
                    record.insert(QStringLiteral("host"),
                                  QStringLiteral("station-%1.assembly.factory.lan")
                                      .arg(station, 2, 10, QLatin1Char('0')));
                    record.insert(QStringLiteral("slot"), QStringLiteral("Slot %1").arg(n % 48));
                    record.insert(QStringLiteral("firmware"), firmware);
                    record.insert(QStringLiteral("outcome"), outcome);
                    record.insert(QStringLiteral("seconds"), failed ? 4.0 : 18.0 + (n % 50) / 10.0);
                    if (failed) {
                        record.insert(QStringLiteral("message"),
                                      QStringLiteral("Timed out - please see Help"));
                    }
                    file.write(QJsonDocument(record).toJson(QJsonDocument::Compact) + '\n');
                }
            }
        }
        file.close();
        const QString page = dir_.filePath(QStringLiteral("days-%1.html").arg(days));
        const Run run = runProgram(QStringLiteral(TQX_REPORT_PATH),
                                   {QStringLiteral("--log"), log, QStringLiteral("--html"), page,
                                    QStringLiteral("--target"), QStringLiteral("90")});
        QVERIFY2(run.exit == 0, qPrintable(run.err));

        QProcess chromium;
        // --dump-dom prints the document after the browser has read the page, so the labels
        // checked below are those of the page as parsed and not just of the file's text. The
        // profile is kept in the temporary folder, away from the user's own.
        chromium.start(
            QStringLiteral("chromium"),
            {QStringLiteral("--headless"), QStringLiteral("--no-sandbox"),
             QStringLiteral("--disable-gpu"), QStringLiteral("--disable-quic"),
             QStringLiteral("--no-first-run"), QStringLiteral("--disable-background-networking"),
             QStringLiteral("--disable-component-update"), QStringLiteral("--disable-sync"),
             QStringLiteral("--user-data-dir=") + dir_.filePath(QStringLiteral("chromium")),
             QStringLiteral("--dump-dom"), QStringLiteral("file://") + page});
        QVERIFY2(chromium.waitForStarted(), "chromium did not start");
        QVERIFY2(chromium.waitForFinished(90000), "chromium took longer than 90 s");
        const QString dom = QString::fromUtf8(chromium.readAllStandardOutput());
        // Printed only when the document is incomplete: the browser's own messages are then the
        // best hint.
        QVERIFY2(dom.contains(QLatin1String("</html>")),
                 qPrintable(QString::fromLocal8Bit(chromium.readAllStandardError())));

        // Finds the text elements that hold plain text alone. A label with an element nested in it
        // would not be found.
        const QRegularExpression text(QStringLiteral("<text[^>]*>([^<]*)</text>"));
        for (const char* id : kCharts) {
            const qsizetype from = dom.indexOf(QStringLiteral("<figure id=\"%1\"").arg(id));
            QVERIFY2(from >= 0, id);
            // The figure is cut out first, so the labels found belong to this chart and not to its
            // neighbours.
            const QString figure =
                dom.mid(from, dom.indexOf(QLatin1String("</figure>"), from) - from);
            QStringList labels;
            for (const auto& m : text.globalMatch(figure)) {
                labels << m.captured(1).trimmed();
            }
            // A chart drawn without its text would pass the check for cut labels below, as there
            // would be none to look at.
            QVERIFY2(labels.size() >= 5,
                     qPrintable(QStringLiteral("%1: %2").arg(id, labels.join(u'|'))));
            for (const QString& label : labels) {
                // Both ways of writing the dots are looked for, three full stops and the single
                // character U+2026.
                QVERIFY2(!label.contains(QLatin1String("...")) && !label.contains(QChar(0x2026)),
                         qPrintable(QStringLiteral("%1: \"%2\"").arg(id, label)));
            }
            if (qstrcmp(id, "yield-over-time") == 0 || qstrcmp(id, "failures-by-outcome") == 0) {
                // The first day, and as many dates as have room.
                QVERIFY2(labels.contains(firstDate), qPrintable(labels.join(u'|')));
                // Only labels that are nothing but month and day count, so titles that mention a
                // date do not help to reach six.
                QVERIFY2(
                    labels.filter(QRegularExpression(QStringLiteral("^\\d\\d-\\d\\d$"))).size() >=
                        6,
                    qPrintable(labels.join(u'|')));
            }
            if (qstrcmp(id, "yield-over-time") == 0) {
                QVERIFY2(
                    labels.contains(trendTitle) && labels.contains(QStringLiteral("station-00")) &&
                        labels.contains(aLine) && labels.contains(QStringLiteral("target 90%")),
                    qPrintable(labels.join(u'|')));
            }
            if (qstrcmp(id, "failure-rate-by-slot") == 0) {
                // The slot labels have the form of a station, " / Slot " and a number, which the
                // title does not contain, so the count is that of the bars shown.
                QVERIFY2(labels.filter(QLatin1String(" / Slot ")).size() == 20,
                         qPrintable(labels.join(u'|')));
                QVERIFY2(labels.contains(slotTitle), qPrintable(labels.join(u'|')));
            }
        }
    }
};

namespace {

// Out here the rows can use raw strings. The delimiter j is needed because the JSON itself
// contains a bracket followed by a quote, as in "(2.11.0)", which would end a plain raw string too
// early.
void addKnownFigureRows() {
    const QStringList all;
    // The seven confirmed loads took 17, 18, 19, 20, 21, 25 and 30 s. The median is the fourth,
    // 20. The 95th percentile lies at 0.95 * 6 = 5.7 steps from the first, so 25 + 0.7 * 5 = 28.5.
    // The yield is 7 of 11, 63.6 %.
    QTest::newRow("totals")
        << all << "UTC"
        << "totals"
        << R"j({"loads":11,"confirmed":7,"failed":{"device-error":1,"port-error":1,"timed-out":2},"yield_percent":63.6,"median_seconds":20,"p95_seconds":28.5})j";
    // Confirmed loads of 18, 19 and 20 s: the 95th percentile is 1.9 steps from the first, 19.9 s.
    QTest::newRow("day and station")
        << all << "UTC"
        << "rows/0"
        << R"j({"day":"2026-03-02","station":"bench1","loads":4,"confirmed":3,"failed":{"timed-out":1},"yield_percent":75,"median_seconds":19,"p95_seconds":19.9})j";
    // Rows are ordered by day, then station. Two days with two stations each make this the fourth.
    // With one confirmed load the median and the percentile are the same.
    QTest::newRow("last row")
        << all << "UTC"
        << "rows/3"
        << R"j({"day":"2026-03-03","station":"bench2","loads":2,"confirmed":1,"failed":{"port-error":1},"yield_percent":50,"median_seconds":25,"p95_seconds":25})j";
    // 24 counts, the place in the list being the hour of the day in the report's zone. They add up
    // to the 11 loads.
    QTest::newRow("loads by hour") << all << "UTC"
                                   << "loads_by_hour"
                                   << R"j([0,0,0,0,0,0,0,0,4,2,0,0,0,2,2,0,0,0,0,0,0,0,0,1])j";
    // The most frequent comes first. The counts add up to the 4 loads that were not confirmed.
    QTest::newRow("top failures")
        << all << "UTC"
        << "top_failures"
        << R"j([{"message":"Timed out - please see Help","outcome":"timed-out","count":2},{"message":"Cannot open /dev/ttyUSB0 (device does not exist)","outcome":"port-error","count":1},{"message":"The device answered \"error \"","outcome":"device-error","count":1}])j";
    QTest::newRow("failures by slot")
        << all << "UTC"
        << "failures_by_slot"
        << R"j([{"station":"bench1","slot":"Bench A","loads":4,"failed":0},{"station":"bench1","slot":"Bench B","loads":3,"failed":2},{"station":"bench2","slot":"Bench A","loads":4,"failed":2}])j";
    // 17..30 s: the 99th percentile is 29.7, so 20 bins would be 0.635 s wide, rounded up to
    // 1 s from 17; the 30 s load is beyond the last bin and counts in it.
    QTest::newRow("load time histogram")
        << all << "UTC"
        << "load_times"
        << R"j({"from_seconds":17,"width_seconds":1,"counts":[1,1,1,1,1,0,0,0,1,0,0,0,1]})j";
    // There is a load but none confirmed: the yield is a true 0, while the seconds are null
    // because there is nothing to measure.
    QTest::newRow("by slot, no confirmed load")
        << QStringList{"--by", "slot"} << "UTC"
        << "rows/4"
        << R"j({"day":"2026-03-03","station":"bench1","slot":"Bench B","loads":1,"confirmed":0,"failed":{"timed-out":1},"yield_percent":0,"median_seconds":null,"p95_seconds":null})j";
    QTest::newRow("by firmware") << QStringList{"--by", "firmware"} << "UTC"
                                 << "rows/2/firmware"
                                 << R"j("tqx520-v3.s19 bbbbbbbbbbbb")j";
    // The loads without a release have null here, where the text table writes "no release". 2 of 3
    // confirmed are 66.7 %.
    QTest::newRow("by release, loads of no release as one")
        << QStringList{"--by", "release"} << "UTC"
        << "rows/0"
        << R"j({"day":"2026-03-02","station":"bench1","release":null,"loads":3,"confirmed":2,"failed":{"timed-out":1},"yield_percent":66.7,"median_seconds":19,"p95_seconds":19.9})j";
    // Two confirmed loads of 17 and 21 s: the median is halfway at 19, the percentile 17 + 0.95 *
    // 4 = 20.8.
    QTest::newRow("by release")
        << QStringList{"--by", "release"} << "UTC"
        << "rows/3"
        << R"j({"day":"2026-03-03","station":"bench1","release":"TQX520 release 42 (2.11.0)","loads":3,"confirmed":2,"failed":{"timed-out":1},"yield_percent":66.7,"median_seconds":19,"p95_seconds":20.8})j";
    // On this day 3 of bench1's 4 loads had no release, yet the summary names the release of the
    // latest load that has one. Taking the most frequent value instead would give null.
    QTest::newRow("release in force: the latest load's, at a station that also loaded a file")
        << QStringList{"--since", "2026-03-02", "--until", "2026-03-02"} << "UTC"
        << "summary/stations/0/release"
        << R"j("TQX520 release 41 (2.10.0)")j";
    QTest::newRow("since a day, one station")
        << QStringList{"--since", "2026-03-03", "--station", "bench2"} << "UTC"
        << "totals"
        << R"j({"loads":2,"confirmed":1,"failed":{"port-error":1},"yield_percent":50,"median_seconds":25,"p95_seconds":25})j";
    // The bare date takes in the whole day: bench1's 4 loads and bench2's 2.
    QTest::newRow("until a day is through its end") << QStringList{"--until", "2026-03-02"} << "UTC"
                                                    << "totals/loads"
                                                    << "6";
    // The summary: the span against the one of the same length before it.
    const QStringList oneDay{"--since", "2026-03-03", "--until", "2026-03-03"};
    // The change is the difference in percentage points: 66.7 - 75 = -8.3, and 50 - 50 = 0. A
    // station whose loads in the span have no release gets null.
    QTest::newRow("summary per station")
        << oneDay << "UTC"
        << "summary/stations"
        << R"j([{"station":"bench1","loads":3,"confirmed":2,"yield_percent":66.7,"median_seconds":19,"previous_loads":4,"previous_yield_percent":75,"change_points":-8.3,"release":"TQX520 release 42 (2.11.0)"},{"station":"bench2","loads":2,"confirmed":1,"yield_percent":50,"median_seconds":25,"previous_loads":2,"previous_yield_percent":50,"change_points":0,"release":null}])j";
    // A firmware counts as soon as either span has loads of it. The one without loads in this span
    // has a null yield, not 0, and there is no change wherever one of the two yields is missing.
    QTest::newRow("summary per firmware, one not loaded now")
        << oneDay << "UTC"
        << "summary/firmware"
        << R"j([{"firmware":"tqx520-v3.s19 bbbbbbbbbbbb","loads":5,"confirmed":3,"yield_percent":60,"median_seconds":21,"previous_loads":0,"previous_yield_percent":null,"change_points":null},{"firmware":"tqx520-v2.s19 aaaaaaaaaaaa","loads":0,"confirmed":0,"yield_percent":null,"median_seconds":null,"previous_loads":6,"previous_yield_percent":66.7,"change_points":null}])j";
    // 3 of 5 against 4 of 6. The change is rounded after subtracting: 60 - 66.67 gives -6.7.
    QTest::newRow("summary totals")
        << oneDay << "UTC"
        << "summary/totals"
        << R"j({"loads":5,"confirmed":3,"yield_percent":60,"median_seconds":21,"previous_loads":6,"previous_yield_percent":66.7,"change_points":-6.7})j";
    // One day asked for makes the day before it the span to compare with.
    QTest::newRow("previous span") << oneDay << "UTC"
                                   << "summary/previous_since"
                                   << R"j("2026-03-02T00:00:00Z")j";
    // The 6 loads of the day before are read for the comparison but stay out of the totals.
    QTest::newRow("the previous span counts in the summary alone") << oneDay << "UTC"
                                                                   << "totals/loads"
                                                                   << "5";
    // Without a start there is no span of equal length before it, so the earlier figures are null
    // and not 0, which would say that nothing was loaded.
    QTest::newRow("no since, nothing to compare")
        << all << "UTC"
        << "summary/totals"
        << R"j({"loads":11,"confirmed":7,"yield_percent":63.6,"median_seconds":20,"previous_loads":null,"previous_yield_percent":null,"change_points":null})j";
    // The load in hour 23 UTC on 3 March falls after midnight in Berlin, so there is a fifth row
    // for 4 March. Without failures the object by outcome is empty, not null.
    QTest::newRow("local days")
        << all << "Europe/Berlin"
        << "rows/4"
        << R"j({"day":"2026-03-04","station":"bench1","loads":1,"confirmed":1,"failed":{},"yield_percent":100,"median_seconds":17,"p95_seconds":17})j";
}

} // namespace

// Runs with a QCoreApplication, so the tests need no display. The moc output is included below
// because the class with Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TstReport)
#include "tst_report.moc"
