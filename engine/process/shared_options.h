// The options several tqxload programs share, declared once so that each program reads them
// with the same name and value name and refuses them in the same words. A program lists the
// ones it takes beside its own; --help and --version every CommandLine takes by itself.
#pragma once

#include "process/command_line.h"

#include <QCommandLineOption>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

namespace tqx {

QCommandLineOption helpOption();    // --help
QCommandLineOption versionOption(); // --version
QCommandLineOption logOption();     // --log FILE: the load log
// --db CONNINFO: the central database, as libpq takes it. `formerNames` are read the same, for
// lines written before --db was the name.
QCommandLineOption dbOption(const QStringList& formerNames = {});

// --log FILE's value into `logPath` when it was given; false, with the refusal in `line`, when
// it was given empty (which would quietly stand for the default log).
bool readLogOption(CommandLine& line, const QCommandLineOption& log, QString& logPath);

// The value of a --db the program cannot do without: refused when missing (the example's role
// is `role`) and when `problemOf`, the central record's check, finds fault with it.
std::optional<QString> requiredDb(CommandLine& line, const QCommandLineOption& db,
                                  const QString& role,
                                  const std::function<QString(const QString&)>& problemOf);

// What a program prints for --help and for --version ("PROGRAM VERSION"), on stdout; each
// returns 0, for `return printHelp(...)` in the program's run.
int printHelp(const QString& text);
int printVersion(const QString& program);

} // namespace tqx
