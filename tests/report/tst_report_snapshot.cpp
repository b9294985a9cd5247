// tqxload-report while loads arrive: every report is taken from one moment of the database,
// so its per-slot, per-station and first-pass figures add up to its totals.
#include "pg_connection.h"
#include "pg_server.h"
#include "record_schema.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTest>

using namespace tqx;

namespace {

// Loads over ten days of March from three stations and four slots, each with a unit serial
// of its own; `round` keeps ids and serials apart between calls.
QByteArray addLoads(int count, int round) {
    return QStringLiteral(
               "INSERT INTO loads (id, started_at, outcome, record, station, slot, seconds, "
               "message, unit_serial) SELECT gen_random_uuid(), timestamptz '2026-03-02 00:00Z' "
               "+ (n * 7919 % 864000) * interval '1 second', CASE WHEN n % 9 = 0 THEN "
               "'timed-out' ELSE 'confirmed' END, '{}', 'bench' || n % 3, 'Slot ' || n % 4, "
               "18 + n % 5, CASE WHEN n % 9 = 0 THEN 'Timed out' END, 'U%1-' || n "
               "FROM generate_series(1, %2) n")
        .arg(round)
        .arg(count)
        .toUtf8();
}

qint64 sumOf(const QJsonArray& rows, const char* field) {
    qint64 sum = 0;
    for (const QJsonValue& row : rows) {
        sum += row.toObject().value(QLatin1String(field)).toInteger();
    }
    return sum;
}

} // namespace

class TstReportSnapshot : public QObject {
    Q_OBJECT

    PgServer server_;

private slots:
    void initTestCase() {
        const QString problem = server_.start();
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
    }
    void cleanupTestCase() { QVERIFY(server_.stop().isEmpty()); }

    // A writer adds loads, a few at a time, all the while each report runs; the span covers
    // whole days (from the rollups) and partial ones (from the rows) at either end.
    void figuresAddUpWhileLoadsArrive_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("tz");
        QTest::newRow("whole and partial days")
            << QStringList{"--since", "2026-03-02T05:00", "--until", "2026-03-11T20:00"}
            << QStringLiteral("UTC");
        QTest::newRow("all, by slot") << QStringList{"--by", "slot"} << QStringLiteral("UTC");
        QTest::newRow("a zone of half hours")
            << QStringList{"--since", "2026-03-03", "--until", "2026-03-10"}
            << QStringLiteral("Asia/Kolkata");
        QTest::newRow("by slot, a zone of quarter hours")
            << QStringList{"--by", "slot"} << QStringLiteral("Asia/Kathmandu");
    }
    void figuresAddUpWhileLoadsArrive() {
        QFETCH(QStringList, args);
        QFETCH(QString, tz);
        static int made = 0;
        const QString db = QStringLiteral("snapshot%1").arg(++made);
        QVERIFY(server_.execute(QStringLiteral("CREATE DATABASE ") + db).isEmpty());
        PgConnection writer;
        QVERIFY(writer.open(server_.conninfo(db)).isEmpty());
        QVERIFY(ensureRecordSchema(writer).isEmpty());
        QVERIFY(writer.exec(addLoads(20000, 0).constData()).ok());

        int round = 1;
        for (int report = 0; report < 12; ++report) {
            QProcess process;
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert(QStringLiteral("TZ"), tz);
            process.setProcessEnvironment(env);
            process.start(QStringLiteral(TQX_REPORT_PATH),
                          QStringList{QStringLiteral("--db"), server_.conninfo(db),
                                      QStringLiteral("--json")} +
                              args);
            QVERIFY(process.waitForStarted());
            while (!process.waitForFinished(1)) {
                const PgResult r = writer.exec(addLoads(20, round++).constData());
                QVERIFY2(r.ok(), qPrintable(r.errorText()));
            }
            QVERIFY2(process.exitCode() == 0, process.readAllStandardError().constData());
            const QJsonObject figures =
                QJsonDocument::fromJson(process.readAllStandardOutput()).object();
            const qint64 total = figures.value("summary")
                                     .toObject()
                                     .value("totals")
                                     .toObject()
                                     .value("loads")
                                     .toInteger(-1);
            QVERIFY(total > 0);
            QCOMPARE(sumOf(figures.value("failures_by_slot").toArray(), "loads"), total);
            qint64 byHour = 0;
            for (const QJsonValue& n : figures.value("loads_by_hour").toArray()) {
                byHour += n.toInteger();
            }
            QCOMPARE(byHour, total);
            QCOMPARE(sumOf(figures.value("rows").toArray(), "loads"), total);
            QCOMPARE(
                sumOf(figures.value("summary").toObject().value("stations").toArray(), "loads"),
                total);
            // Every load has a unit of its own: each is a unit's first.
            QCOMPARE(figures.value("first_pass").toObject().value("units").toInteger(), total);
        }
        QVERIFY2(round > 12, "the writer added nothing while the reports ran");
    }
};

QTEST_GUILESS_MAIN(TstReportSnapshot)
#include "tst_report_snapshot.moc"
