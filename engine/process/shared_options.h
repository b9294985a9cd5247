// The options several tqxload programs share, declared once so that each program reads them
// with the same name and value name and refuses them in the same words. A program lists the
// ones it takes beside its own; --help and --version every CommandLine takes by itself.
#pragma once

#include <QCommandLineOption>
#include <QString>
#include <QStringList>

namespace tqx {

QCommandLineOption helpOption();    // --help
QCommandLineOption versionOption(); // --version
QCommandLineOption logOption();     // --log FILE: the load log
// --db CONNINFO: the central database, as libpq takes it. `formerNames` are read the same, for
// lines written before --db was the name.
QCommandLineOption dbOption(const QStringList& formerNames = {});

// What a program prints for --help and for --version ("PROGRAM VERSION"), on stdout; each
// returns 0, for `return printHelp(...)` in the program's run.
int printHelp(const QString& text);
int printVersion(const QString& program);

} // namespace tqx
