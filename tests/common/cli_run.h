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

// 2000 sound S1 records of 16 bytes and an end record: seconds on a paced line.
inline QByteArray longFile() {
    QByteArray file;
    for (int i = 0; i < 2000; ++i) {
        QByteArray body = QByteArray::fromHex(QByteArray::number(0x130000 + i * 16, 16));
        body += QByteArray::number(i).rightJustified(16, '0');
        int sum = 0;
        for (const char c : body) {
            sum += static_cast<unsigned char>(c);
        }
        file += "S1" + (body + char(~sum & 0xFF)).toHex().toUpper() + "\r\n";
    }
    return file + "S9030000FC\r\n";
}
