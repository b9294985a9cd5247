// Two servers, as README sets them up: a primary and a streaming standby made by
// pg_basebackup -R. Stations and shippers name both (target_session_attrs=read-write), the
// report may read the standby (prefer-standby). The standby promoted after replication was cut
// before the last batches: the shipper finds what it lacks and sends it again, nothing lost or
// doubled.
#include "pg_server.h"
#include "ship_run.h"
#include "wait_for.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

class TstShipFailover : public QObject {
    Q_OBJECT

    PgServer primary_;
    PgServer standby_;
    QTemporaryDir dir_;

    QString bothServers(const QString& db, const QString& attributes) const {
        return QStringLiteral("host=%1,%2 port=5432,5432 dbname=%3 user=postgres "
                              "target_session_attrs=%4")
            .arg(primary_.socketFolder(), standby_.socketFolder(), db, attributes);
    }

    // The standby has replayed everything the primary has written so far.
    bool standbyCaughtUp() {
        const QString written = primary_.queryValue(QStringLiteral("SELECT pg_current_wal_lsn()"));
        return !written.isEmpty() &&
               waitFor(
                   [&] {
                       return standby_.queryValue(
                                  QStringLiteral("SELECT pg_last_wal_replay_lsn() >= "
                                                 "'%1'::pg_lsn")
                                      .arg(written)) == u"t";
                   },
                   30000);
    }

    QJsonObject report(const QString& conninfo) {
        QProcess p;
        p.start(QStringLiteral(TQX_REPORT_PATH),
                {QStringLiteral("--db"), conninfo, QStringLiteral("--json")});
        if (!p.waitForFinished(60000) || p.exitCode() != 0) {
            qWarning("%s", p.readAllStandardError().constData());
            return {};
        }
        return QJsonDocument::fromJson(p.readAllStandardOutput()).object();
    }

private slots:
    void initTestCase() {
        if (!standby_.canMakeStandby()) {
            QSKIP("pg_basebackup is not installed (Debian's postgresql has it; scripts/setup "
                  "installs it): no standby can be made");
        }
        QVERIFY(dir_.isValid());
        QString problem = primary_.start();
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        QVERIFY(primary_.execute(QStringLiteral("CREATE DATABASE failover")).isEmpty());
        problem = standby_.startAsStandbyOf(primary_);
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
    }

    void cleanupTestCase() {
        standby_.stop();
        primary_.stop();
    }

    void promotionLosesNothing() {
        const QString db = QStringLiteral("failover");
        const QString log = dir_.filePath(QStringLiteral("loads.jsonl"));
        const QStringList args{
            QStringLiteral("--db"),    bothServers(db, QStringLiteral("read-write")),
            QStringLiteral("--log"),   log,
            QStringLiteral("--batch"), QStringLiteral("10")};
        QStringList ids = appendRecords(log, 0, 100);
        Run run = ship(args);
        QVERIFY2(run.exit == 0, qPrintable(run.err));
        QVERIFY(standbyCaughtUp());

        // The report read from the hot standby is the primary's.
        QCOMPARE(standby_.queryValue(QStringLiteral("SELECT pg_is_in_recovery()")),
                 QStringLiteral("t"));
        const QJsonObject fromPrimary = report(primary_.conninfo(db));
        QVERIFY(!fromPrimary.value(QStringLiteral("rows")).toArray().isEmpty());
        QCOMPARE(report(bothServers(db, QStringLiteral("prefer-standby"))), fromPrimary);

        // Replication cut; the last batches reach the primary alone, which is then lost.
        QVERIFY(standby_.stop().isEmpty());
        ids += appendRecords(log, 100, 50);
        run = ship(args);
        QVERIFY2(run.exit == 0, qPrintable(run.err));
        QCOMPARE(loadsIn(primary_, db), 150);
        QVERIFY(primary_.stop().isEmpty());
        QVERIFY(standby_.start().isEmpty());
        QVERIFY(standby_.promote().isEmpty());
        QCOMPARE(loadsIn(standby_, db), 100);

        ids += appendRecords(log, 150, 10);
        run = ship(args);
        QVERIFY2(run.exit == 0, qPrintable(run.err));
        QCOMPARE(run.err.count(QStringLiteral("lacks records sent to it before")), 1);
        QVERIFY2(allThere(standby_, db, ids), qPrintable(run.err));
    }
};

QTEST_GUILESS_MAIN(TstShipFailover)
#include "tst_ship_failover.moc"
