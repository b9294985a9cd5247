/*
 * Gives the shipper's tests their input, the run itself and the checks afterwards. Made-up records
 * go to a log, the shipper runs as a separate process on the arguments given, and the database is
 * then asked which loads it holds. The ids returned when the log is written are what the final
 * check expects to find.
 */
#include "ship_run.h"

#include "pg_server.h"

#include <QProcess>
#include <QSet>

using namespace tqx;

LoadRecord makeRecord(int n) {
    LoadRecord r;
    // Starts are 20 seconds apart and a load lasts 18.395, so loads don't overlap; record 3 starts
    // at 09:01:00 UTC.
    r.start = QDateTime(QDate(2026, 3, 2), QTime(9, 0), Qt::UTC).addSecs(n * 20);
    r.end = r.start.addMSecs(18395);
    // Slot and device share the same remainder, so Bench B is always on /dev/ttyUSB1.
    r.slot = QStringLiteral("Bench %1").arg(QChar(u'A' + n % 3));
    r.device = QStringLiteral("/dev/ttyUSB%1").arg(n % 3);
    r.usb = UsbIdentity{0x0403, 0x6001, QStringLiteral("A10K%1").arg(n), "FTDI", "FT232R"};
    r.firmwarePath = QStringLiteral("/srv/fw/tqx520.s19");
    r.firmwareSize = 204800;
    r.firmwareSha256 = QByteArray(64, 'a');
    r.baud = 115200;
    r.outcome = n % 7 == 0 ? LoadOutcome::TimedOut : LoadOutcome::Confirmed;
    r.bytesSent = 200712;
    r.linesSent = 3012;
    r.message = n % 7 == 0 ? QStringLiteral("Timed out - please see Help") : QString();
    return r;
}

QStringList appendRecords(const QString& log, int first, int count) {
    QStringList ids;
    QByteArray lines;
    for (int n = first; n < first + count; ++n) {
        const LoadRecord r = makeRecord(n);
        ids << r.id;
        lines += formatLoadRecord(r);
    }
    const QString problem = appendLogLine(log, lines);
    return problem.isEmpty() ? ids : QStringList{};
}

Run ship(const QStringList& args, int timeoutMs) {
    QProcess p;
    p.start(QStringLiteral(TQX_SHIP_PATH), args);
    Run run;
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        // kill() does not wait for the process to end; this second wait lets its exit status and
        // last output be collected.
        p.waitForFinished();
    }
    run.exit = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    run.out = QString::fromLocal8Bit(p.readAllStandardOutput());
    run.err = QString::fromLocal8Bit(p.readAllStandardError());
    return run;
}

QString freshDatabase(const PgServer& server, const QString& prefix) {
    // The counter is shared by all prefixes, so a number is never used twice in one test process,
    // even after a failed creation.
    static int made = 0;
    const QString name = QStringLiteral("%1%2").arg(prefix).arg(++made);
    return server.execute(QStringLiteral("CREATE DATABASE %1").arg(name)).isEmpty() ? name
                                                                                    : QString();
}

int loadsIn(const PgServer& server, const QString& db) {
    return server.queryValue(QStringLiteral("SELECT count(*) FROM loads"), db).toInt();
}

bool allThere(const PgServer& server, const QString& db, const QStringList& ids) {
    const QString present =
        server.queryValue(QStringLiteral("SELECT string_agg(id::text, ',') FROM loads"), db);
    // Skipping empty parts makes an empty text mean no ids, not one empty id.
    const QStringList list = present.split(u',', Qt::SkipEmptyParts);
    const QSet<QString> have(list.begin(), list.end());
    const QSet<QString> want(ids.begin(), ids.end());
    // Sets drop duplicates, so the sizes are compared too: ids a, a against a single a in the
    // table would otherwise pass.
    return have == want && list.size() == ids.size();
}
