// tqxload-report: the yield of firmware loads, from the central database or a load log, as
// text, JSON or a page with charts.
#include "db_figures.h"
#include "html_report.h"
#include "log_figures.h"
#include "report_options.h"
#include "report_tables.h"
#include "text/safe_text.h"
#include "unit_history.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QSaveFile>
#include <QTemporaryDir>
#include <cstdio>
#include <memory>

using namespace tqx::report;

namespace {

void printText(FILE* to, const QString& text) {
    std::fputs(text.toLocal8Bit().constData(), to);
    std::fflush(to);
}

// A message that may quote a record or a name from outside: one line, nothing raw.
void printMessage(const QString& text) {
    printText(stderr, tqx::safeText(text) + u'\n');
}

QStringList argumentsOf(int argc, char* argv[]) {
    QStringList list;
    for (int i = 0; i < argc; ++i) {
        list << QString::fromLocal8Bit(argv[i]);
    }
    return list;
}

} // namespace

int main(int argc, char* argv[]) {
    // 1. What was asked.
    const ParsedReportLine parsed = parseReportLine(argumentsOf(argc, argv));
    if (!parsed.error.isEmpty()) {
        printText(stderr, QStringLiteral("tqxload-report: %1\nTry 'tqxload-report --help' for "
                                         "more information.\n")
                              .arg(parsed.error));
        return kExitUsage;
    }
    const ReportOptions& options = parsed.options;
    if (options.help) {
        printText(stdout, reportHelpText());
        return 0;
    }
    if (options.version) {
        printText(stdout, QStringLiteral("tqxload-report 2.10\n"));
        return 0;
    }

    // 2. One unit's history, when asked for it instead of the figures.
    if (!options.unitSerial.isEmpty()) {
        QCoreApplication app(argc, argv);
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
                      QString::fromUtf8(QJsonDocument(json).toJson(QJsonDocument::Compact)) +
                          u'\n');
        } else {
            printText(stdout,
                      tableText(unitHistoryTable(options.unitSerial, options.query, history)));
        }
        return 0;
    }

    // 3. Charts need a GUI application; without a display, an offscreen one.
    std::unique_ptr<QTemporaryDir> runtimeDir;
    std::unique_ptr<QCoreApplication> app;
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
        app = std::make_unique<QApplication>(argc, argv);
    } else {
        app = std::make_unique<QCoreApplication>(argc, argv);
    }

    // 4. The figures.
    YieldFigures figures;
    QString source;
    if (!options.logPath.isEmpty()) {
        const LogFigures read = figuresFromLog(options.logPath, options.query);
        if (!read.error.isEmpty()) {
            printMessage(QStringLiteral("tqxload-report: %1").arg(read.error));
            return 1;
        }
        for (const QString& line : read.skipped) {
            printMessage(line);
        }
        figures = read.figures;
        source = QStringLiteral("log");
    } else {
        const DbFigures read = figuresFromDatabase(options.conninfo, options.query);
        if (!read.error.isEmpty()) {
            printMessage(QStringLiteral("tqxload-report: %1").arg(read.error));
            return 1;
        }
        figures = read.figures;
        source = QStringLiteral("database");
    }

    // 5. The page, then the figures on standard output.
    if (!options.htmlPath.isEmpty()) {
        QSaveFile page(options.htmlPath);
        if (!page.open(QIODevice::WriteOnly) ||
            page.write(htmlReport(options.query, figures)) < 0 || !page.commit()) {
            printMessage(QStringLiteral("tqxload-report: the page %1 cannot be written (%2).")
                             .arg(options.htmlPath, page.errorString()));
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
    printText(stdout, coverageText(options.query) + u'\n' + firstPassText(figures.firstPass) +
                          QStringLiteral("\n\n") + tableText(groupsTable(options.query, figures)) +
                          u'\n' + tableText(failuresTable(figures)));
    return 0;
}
