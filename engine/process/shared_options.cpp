/*
 * Builds the options that programs share and reads their values through the caller's CommandLine,
 * which holds the refusal when a reader here returns false or nothing.
 */
#include "process/shared_options.h"

#include "tqx_config.h"

#include <cstdio>

namespace tqx {

QCommandLineOption helpOption() {
    return QCommandLineOption(QStringLiteral("help"));
}

QCommandLineOption versionOption() {
    return QCommandLineOption(QStringLiteral("version"));
}

QCommandLineOption logOption() {
    return {QStringLiteral("log"), {}, QStringLiteral("FILE")};
}

QCommandLineOption dbOption(const QStringList& formerNames) {
    return {QStringList{QStringLiteral("db")} + formerNames, {}, QStringLiteral("CONNINFO")};
}

bool readLogOption(CommandLine& line, const QCommandLineOption& log, QString& logPath) {
    if (!line.isSet(log)) {
        return true;
    }
    // An absent --log has already returned true with logPath as the caller set it; a refused empty
    // value leaves it untouched too.
    const std::optional<QString> file = line.filled(log, QStringLiteral("a file"));
    if (file) {
        logPath = *file;
    }
    return file.has_value();
}

std::optional<QString> requiredDb(CommandLine& line, const QCommandLineOption& db,
                                  const QString& role,
                                  const std::function<QString(const QString&)>& problemOf) {
    // Presence is tested first, so a missing --db is answered with the example and problemOf never
    // sees a value nobody gave.
    if (!line.required(db, QStringLiteral("Name the database with --db CONNINFO, such as "
                                          "--db postgresql://%1@dbhost/tqxload.")
                               .arg(role))) {
        return std::nullopt;
    }
    return line.checked(db, problemOf);
}

int printHelp(const QString& text) {
    std::fputs(text.toLocal8Bit().constData(), stdout);
    std::fflush(stdout);
    return 0;
}

int printVersion(const QString& program) {
    // Going through printHelp() gives the version line the same local encoding and flush.
    return printHelp(QStringLiteral("%1 %2\n").arg(program, QLatin1String(kVersion)));
}

} // namespace tqx
