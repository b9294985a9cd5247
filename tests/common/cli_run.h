// One run of the built tqxload-cli for a test: its exit status and what it printed. The
// including test is built with TQX_CLI_PATH (tqx_add_test gives it).
#pragma once

#include <QByteArray>
#include <QProcess>
#include <QStringList>

struct CliRun {
    int exitCode = -1; // -1: it crashed, or did not end within the time and was killed
    QByteArray out;
    QByteArray err;
};

inline CliRun runCli(const QStringList& args, int timeoutMs = 30000) {
    QProcess cli;
    cli.setStandardInputFile(QProcess::nullDevice()); // no terminal: never asks
    cli.start(QStringLiteral(TQX_CLI_PATH), args);
    CliRun run;
    if (!cli.waitForFinished(timeoutMs)) {
        cli.kill();
        cli.waitForFinished();
        return run;
    }
    run.exitCode = cli.exitStatus() == QProcess::NormalExit ? cli.exitCode() : -1;
    run.out = cli.readAllStandardOutput();
    run.err = cli.readAllStandardError();
    return run;
}
