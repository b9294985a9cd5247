#include "ship_command.h"

#include "log_shipper.h"
#include "process/command_line.h"
#include "process/interrupt_watch.h"
#include "process/shared_options.h"
#include "record/load_log.h"
#include "record_schema.h"
#include "settings/file_locations.h"
#include "ship_options.h"
#include "text/safe_text.h"

#include <QCoreApplication>
#include <QThread>
#include <cstdio>

using namespace tqx;
using namespace tqx::ship;

namespace {

// One line, whatever a record, a path or the server put in it.
void printLine(FILE* to, const QString& text) {
    std::fprintf(to, "%s\n", safeText(text).toLocal8Bit().constData());
    std::fflush(to);
}

QString totalsText(const ShipTotals& t) {
    QString text = QStringLiteral("%1 records sent").arg(t.sent);
    if (t.already > 0) {
        text += QStringLiteral(", %1 the database had already").arg(t.already);
    }
    if (t.conflicts > 0) {
        text += QStringLiteral(", %1 kept aside as conflicting").arg(t.conflicts);
    }
    if (t.skipped > 0) {
        text += QStringLiteral(", %1 lines skipped").arg(t.skipped);
    }
    return text;
}

} // namespace

int tqx::ship::runShipCommand(const QStringList& arguments) {
    // 1. What was asked.
    const ParsedShipLine parsed = parseShipLine(arguments);
    if (!parsed.error.isEmpty()) {
        return refuseUsage(QStringLiteral("tqxload-ship"), parsed.error);
    }
    const ShipOptions& options = parsed.options;
    if (options.help) {
        return printHelp(shipHelpText());
    }
    if (options.version) {
        return printVersion(QStringLiteral("tqxload-ship"));
    }

    // 2. Only the check: the tables made or upgraded, and this role's right to insert.
    if (options.check) {
        const CheckResult checked = checkDatabase(options.conninfo);
        if (!checked.problem.isEmpty()) {
            printLine(stderr, QStringLiteral("tqxload-ship: %1").arg(checked.problem));
            return 1;
        }
        for (const QString& line : checked.summary) {
            printLine(stdout, line);
        }
        return 0;
    }

    // 3. The shipper, telling what it has to say on stderr.
    const QString logPath =
        options.logPath.isEmpty() ? defaultLoadLogPath(traceFilePath()) : options.logPath;
    LogShipper shipper(logPath, options.conninfo);
    shipper.setBatchLines(options.batchLines);
    QObject::connect(&shipper, &LogShipper::message, QCoreApplication::instance(),
                     [](const QString& text) { printLine(stderr, text); });

    // 4. Once: send what there is and tell how it went.
    if (!options.follow) {
        if (shipper.anotherShipperHoldsLog()) {
            // It sends what this one would have: nothing is left undone.
            printLine(stdout, QStringLiteral("%1: another shipper (tqxload-ship or a station) is "
                                             "sending this log now; it sends every record.")
                                  .arg(logPath));
            return 0;
        }
        const bool done = shipper.shipAvailable();
        printLine(stdout, QStringLiteral("%1: %2; %3.")
                              .arg(logPath, totalsText(shipper.totals()),
                                   done ? QStringLiteral("the log is sent to its end")
                                        : QStringLiteral("%1 records wait in the log")
                                              .arg(shipper.status().waiting)));
        return done ? 0 : 1;
    }

    // 5. Following, until SIGINT or SIGTERM, in a thread of its own: a signal is heard even
    //    while a statement waits on a server that does not answer. Each run that sent
    //    something is told.
    qint64 told = 0;
    QObject::connect(
        &shipper, &LogShipper::statusChanged, QCoreApplication::instance(),
        [&told, &logPath](const ShipStatus& status) {
            const qint64 sent = status.totals.sent + status.totals.already;
            if (status.state == ShipStatus::State::UpToDate && sent != told) {
                told = sent;
                printLine(
                    stdout,
                    QStringLiteral("%1: %2; up to date.").arg(logPath, totalsText(status.totals)));
            }
        });
    QThread worker;
    shipper.moveToThread(&worker);
    worker.start();
    const InterruptWatch interrupts([&shipper] {
        shipper.abort();
        QCoreApplication::quit();
    });
    QMetaObject::invokeMethod(&shipper, &LogShipper::follow, Qt::QueuedConnection);
    const int status = QCoreApplication::exec();
    QMetaObject::invokeMethod(&shipper, [&shipper] {
        shipper.stop();
        QThread::currentThread()->quit();
    });
    worker.wait();
    return status == 0 ? 0 : 1;
}
