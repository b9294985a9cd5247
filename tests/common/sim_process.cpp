/*
 * Runs the simulator as a child process and splits its output: the first stdout line is the device
 * path, later lines wait for moreOutputLines(). Both output buffers live across calls and are
 * emptied by start(). The report is a file in the temporary folder, complete only after the
 * process has ended, so call waitForFinished() or terminate() before report().
 */
#include "sim_process.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QJsonDocument>

SimProcess::SimProcess() = default;

SimProcess::~SimProcess() {
    if (isRunning()) {
        terminate(3000);
    }
    if (isRunning()) {
        process_.kill();
        process_.waitForFinished(3000);
    }
}

QString SimProcess::program() {
    return QStringLiteral(TQX_SIM_PATH);
}

QString SimProcess::start(const QStringList& args, int startMs) {
    device_.clear();
    stdoutBuffer_.clear();
    stderrBuffer_.clear();
    if (!dir_.isValid()) {
        stderrBuffer_ = "no temporary directory for the report";
        return {};
    }
    // Without this, report() could return the previous run's report.
    QFile::remove(dir_.filePath("report.json"));
    process_.start(program(), QStringList(args) << "--report" << dir_.filePath("report.json"));
    if (!process_.waitForStarted(startMs)) {
        stderrBuffer_ = process_.errorString().toLocal8Bit();
        return {};
    }
    // The deadline starts after the launch, so the two waits together can take up to twice
    // startMs.
    const QDeadlineTimer deadline(startMs);
    while (!stdoutBuffer_.contains('\n')) {
        // A failed wait means a timeout or an exit; bytes that had already arrived are still read
        // before giving up.
        if (!process_.waitForReadyRead(int(deadline.remainingTime())) &&
            process_.bytesAvailable() == 0) {
            break;
        }
        stdoutBuffer_ += process_.readAllStandardOutput();
    }
    const qsizetype eol = stdoutBuffer_.indexOf('\n');
    if (eol < 0) {
        return {};
    }
    device_ = QString::fromLocal8Bit(stdoutBuffer_.left(eol));
    // With "/dev/pts/5\nnext\n" the path is "/dev/pts/5" and "next\n" stays buffered for
    // moreOutputLines().
    stdoutBuffer_.remove(0, eol + 1);
    return device_;
}

bool SimProcess::isRunning() const {
    return process_.state() != QProcess::NotRunning;
}

int SimProcess::waitForFinished(int ms) {
    if (isRunning() && !process_.waitForFinished(ms)) {
        return -1;
    }
    if (process_.exitStatus() != QProcess::NormalExit) {
        return -1;
    }
    return process_.exitCode();
}

int SimProcess::terminate(int ms) {
    if (isRunning()) {
        process_.terminate();
    }
    return waitForFinished(ms);
}

QJsonObject SimProcess::report() const {
    QFile file(dir_.filePath("report.json"));
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    // Text that does not parse gives an empty object, the same as a missing file.
    return QJsonDocument::fromJson(file.readAll()).object();
}

QString SimProcess::readStandardError() {
    // Unlike moreOutputLines(), this consumes nothing: each call returns the whole text since
    // start().
    stderrBuffer_ += process_.readAllStandardError();
    return QString::fromLocal8Bit(stderrBuffer_);
}

QStringList SimProcess::moreOutputLines() {
    stdoutBuffer_ += process_.readAllStandardOutput();
    QStringList lines;
    qsizetype eol;
    // An unfinished last line stays in the buffer until its newline arrives.
    while ((eol = stdoutBuffer_.indexOf('\n')) >= 0) {
        lines << QString::fromLocal8Bit(stdoutBuffer_.left(eol));
        stdoutBuffer_.remove(0, eol + 1);
    }
    return lines;
}
