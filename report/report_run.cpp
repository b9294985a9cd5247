// tqxload-report's run: the command line read, then one unit's history, the figures once, or
// the page kept current on a wall screen.
#include "report_run.h"

#include "db_figures.h"
#include "files/atomic_write.h"
#include "html_report.h"
#include "log_figures.h"
#include "process/command_line.h"
#include "process/interrupt_watch.h"
#include "process/shared_options.h"
#include "process/wall_clock.h"
#include "report_options.h"
#include "report_tables.h"
#include "text/safe_text.h"
#include "unit_history.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

namespace tqx::report {

namespace {

void printText(FILE* to, const QString& text) {
    std::fputs(text.toLocal8Bit().constData(), to);
    std::fflush(to);
}

// A message that may quote a record or a name from outside: one line, nothing raw.
void printMessage(const QString& text) {
    printText(stderr, tqx::safeText(text) + u'\n');
}

struct Read {
    YieldFigures figures;
    QString source;
    QString error;
    QStringList skipped; // lines of a log left out, each with its reason
};

Read readFigures(const ReportOptions& options, const ReportQuery& query) {
    Read read;
    if (!options.logPath.isEmpty()) {
        LogFigures log = figuresFromLog(options.logPath, query);
        read = {std::move(log.figures), QStringLiteral("log"), log.error, log.skipped};
    } else {
        DbFigures db = figuresFromDatabase(options.conninfo, query);
        read = {std::move(db.figures), QStringLiteral("database"), db.error, {}};
    }
    return read;
}

// Written whole or not at all: a temporary file in the same folder, synced, renamed over the
// page, so that a browser or a web server never reads half a page.
QString writePage(const ReportOptions& options, const ReportQuery& query,
                  const YieldFigures& figures) {
    const tqx::AtomicWrite page = tqx::replaceFileAtomically(
        options.htmlPath,
        htmlReport(query, figures, PageOptions{options.target, options.everySeconds}));
    if (page.status != tqx::AtomicWrite::Done) {
        return QStringLiteral("the page %1 cannot be written (%2).")
            .arg(options.htmlPath, QString::fromLocal8Bit(std::strerror(page.error)));
    }
    return {};
}

// Rewrites the page every options.everySeconds until SIGTERM or SIGINT. A source that cannot
// be read leaves the last page as it is; that is said once, and again when it is current.
int keepPageCurrent(const ReportOptions& options, QCoreApplication& app) {
    QString lastProblem;
    QString lastWritten;
    const auto round = [&] {
        ReportQuery query = options.query;
        setPreviousSpan(query, tqx::wallClockUtc());
        const Read read = readFigures(options, query);
        if (lastWritten.isEmpty() && lastProblem.isEmpty()) {
            for (const QString& line : read.skipped) { // once, not at every round
                printMessage(line);
            }
        }
        QString problem = read.error;
        if (problem.isEmpty()) {
            problem = writePage(options, query, read.figures);
        }
        if (problem.isEmpty()) {
            lastWritten = tqx::wallClockUtc().toLocalTime().toString(QStringLiteral("HH:mm:ss"));
            if (!lastProblem.isEmpty()) {
                printMessage(QStringLiteral("tqxload-report: the page %1 is current again.")
                                 .arg(options.htmlPath));
            }
        } else if (problem != lastProblem) {
            printMessage(
                QStringLiteral("tqxload-report: %1 %2; trying again every %3 s.")
                    .arg(problem, lastWritten.isEmpty()
                                      ? QStringLiteral("No page written yet")
                                      : QStringLiteral("The page %1 keeps the figures of %2")
                                            .arg(options.htmlPath, lastWritten))
                    .arg(options.everySeconds));
        }
        lastProblem = problem;
    };
    const tqx::InterruptWatch interrupts([&app] { app.quit(); });
    QTimer timer;
    timer.setInterval(std::chrono::seconds(options.everySeconds));
    QObject::connect(&timer, &QTimer::timeout, &app, round);
    round();
    timer.start();
    if (!tqx::InterruptWatch::requested()) {
        app.exec();
    }
    return 0;
}

// One unit's history, instead of the figures.
int printUnitHistory(const ReportOptions& options) {
    const bool fromLog = !options.logPath.isEmpty();
    const UnitHistory history =
        fromLog ? unitHistoryFromLog(options.logPath, options.unitSerial, options.query)
                : unitHistoryFromDatabase(options.conninfo, options.unitSerial, options.query);
    if (!history.error.isEmpty()) {
        printMessage(QStringLiteral("tqxload-report: %1").arg(history.error));
        return 1;
    }
    for (const QString& line : history.skipped) {
        printMessage(line);
    }
    if (options.json) {
        const QJsonObject json =
            unitHistoryJson(options.unitSerial, options.query, history,
                            fromLog ? QStringLiteral("log") : QStringLiteral("database"));
        printText(stdout,
                  QString::fromUtf8(QJsonDocument(json).toJson(QJsonDocument::Compact)) + u'\n');
    } else {
        printText(stdout, tableText(unitHistoryTable(options.unitSerial, options.query, history)));
    }
    return 0;
}

// Charts need a GUI application; without a display, an offscreen one. `runtimeDir` keeps the
// private runtime folder for as long as the application lives.
std::unique_ptr<QCoreApplication> makeApplication(int& argc, char* argv[],
                                                  const ReportOptions& options,
                                                  std::unique_ptr<QTemporaryDir>& runtimeDir) {
    if (!options.htmlPath.isEmpty()) {
        if (qEnvironmentVariableIsEmpty("DISPLAY") &&
            qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
            qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
            qputenv("QT_QPA_PLATFORM", "offscreen");
        }
        // Without it Qt warns on stderr, which is for the report's own messages; charts drawn
        // to SVG need no runtime folder, so a private empty one does.
        if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) {
            runtimeDir = std::make_unique<QTemporaryDir>(); // made 0700
            if (runtimeDir->isValid()) {
                qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtimeDir->path()));
            }
        }
        return std::make_unique<QApplication>(argc, argv);
    }
    return std::make_unique<QCoreApplication>(argc, argv);
}

// The figures once: the page, then the figures on standard output.
int printFigures(const ReportOptions& options) {
    const Read read = readFigures(options, options.query);
    for (const QString& line : read.skipped) {
        printMessage(line);
    }
    if (!read.error.isEmpty()) {
        printMessage(QStringLiteral("tqxload-report: %1").arg(read.error));
        return 1;
    }
    const YieldFigures& figures = read.figures;
    const QString& source = read.source;

    if (!options.htmlPath.isEmpty()) {
        if (const QString problem = writePage(options, options.query, figures);
            !problem.isEmpty()) {
            printMessage(QStringLiteral("tqxload-report: %1").arg(problem));
            return 1;
        }
    }
    if (options.json) {
        printText(stdout,
                  QString::fromUtf8(QJsonDocument(figuresToJson(options.query, figures, source))
                                        .toJson(QJsonDocument::Compact)) +
                      u'\n');
        return 0;
    }
    printText(stdout,
              coverageText(options.query) + QStringLiteral("; ") + previousSpanText(options.query) +
                  u'\n' + firstPassText(figures.firstPass) + QStringLiteral("\n\n") +
                  tableText(summaryTable(options.query, figures, GroupBy::Station)) + u'\n' +
                  tableText(summaryTable(options.query, figures, GroupBy::Firmware)) + u'\n' +
                  tableText(groupsTable(options.query, figures)) + u'\n' +
                  tableText(failuresTable(figures)));
    if (const QString conflicts = conflictsText(figures); !conflicts.isEmpty()) {
        printText(stdout, u'\n' + conflicts + u'\n');
    }
    return 0;
}

} // namespace

int runReport(int& argc, char* argv[]) {
    // 1. What was asked.
    const ParsedReportLine parsed = parseReportLine(argumentsOf(argc, argv));
    if (!parsed.error.isEmpty()) {
        return tqx::refuseUsage(QStringLiteral("tqxload-report"), parsed.error);
    }
    const ReportOptions& options = parsed.options;
    if (options.help) {
        return printHelp(reportHelpText());
    }
    if (options.version) {
        return printVersion(QStringLiteral("tqxload-report"));
    }

    // 2. One unit's history, when asked for it instead of the figures.
    if (!options.unitSerial.isEmpty()) {
        const QCoreApplication app(argc, argv);
        return printUnitHistory(options);
    }

    // 3. The application the figures and charts need.
    std::unique_ptr<QTemporaryDir> runtimeDir;
    const std::unique_ptr<QCoreApplication> app = makeApplication(argc, argv, options, runtimeDir);

    // 4. On a wall screen: the page rewritten at an interval, until stopped.
    if (options.everySeconds > 0) {
        return keepPageCurrent(options, *app);
    }

    // 5. The figures once.
    return printFigures(options);
}

} // namespace tqx::report
