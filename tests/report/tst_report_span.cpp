// The span a report measures its change against: as long as the report's own span, ending at
// --until or, without it, at the moment the report is made (the wall clock, held here).
#include "process/wall_clock.h"
#include "report_options.h"

#include <QTest>
#include <QTimeZone>

using namespace tqx;
using namespace tqx::report;

class TstReportSpan : public QObject {
    Q_OBJECT

private slots:
    void previousSpan_data() {
        QTest::addColumn<QStringList>("span");
        QTest::addColumn<QString>("previousSince"); // ISO 8601 in UTC; empty: none
        QTest::newRow("since a week ago, to now")
            << QStringList{"--since", "2026-03-01T00:00Z"} << "2026-02-22T00:00:00Z";
        QTest::newRow("since an hour and a half ago, to now")
            << QStringList{"--since", "2026-03-07T22:30Z"} << "2026-03-07T21:00:00Z";
        QTest::newRow("until given: now plays no part")
            << QStringList{"--since", "2026-03-01T00:00Z", "--until", "2026-03-03T00:00Z"}
            << "2026-02-27T00:00:00Z";
        QTest::newRow("since later than now: no span to compare")
            << QStringList{"--since", "2026-03-09T00:00Z"} << "";
        QTest::newRow("no since: nothing to measure from") << QStringList{} << "";
    }
    void previousSpan() {
        QFETCH(QStringList, span);
        QFETCH(QString, previousSince);
        const HeldWallClock clock(QDateTime(QDate(2026, 3, 8), QTime(0, 0), QTimeZone::utc()));
        const ParsedReportLine parsed =
            parseReportLine(QStringList{"tqxload-report", "--log", "loads.jsonl"} + span);
        QVERIFY2(parsed.error.isEmpty(), qPrintable(parsed.error));
        const QDateTime previous = parsed.options.query.previousSince;
        QCOMPARE(previous.isValid() ? previous.toUTC().toString(Qt::ISODate) : QString(),
                 previousSince);
    }
};

QTEST_GUILESS_MAIN(TstReportSpan)
#include "tst_report_span.moc"
