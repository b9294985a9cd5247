/*
 * Runs one loader as a child process and turns the JSON lines it prints into signals and a result.
 * readEvents() cuts the output into lines, handleEvent() gathers what they tell in result_, and
 * finished() hands that over once, guarded by done_, whether the child ended or never started.
 * When the child ends without a result event, childEnded() makes the outcome from the way it
 * ended.
 */
#include "slot_load.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <csignal>

namespace tqx::station {

namespace {

// The loader closes its link within about a second of Ctrl-C; far more means it hangs.
constexpr int kStopGraceMs = 10000;

} // namespace

LoadOutcome outcomeFromEventName(const QString& name) {
    static const QHash<QString, LoadOutcome> names{
        {QStringLiteral("confirmed"), LoadOutcome::Confirmed},
        {QStringLiteral("device_error"), LoadOutcome::DeviceError},
        {QStringLiteral("timed_out"), LoadOutcome::TimedOut},
        {QStringLiteral("file_problem"), LoadOutcome::FileProblem},
        {QStringLiteral("port_error"), LoadOutcome::PortError},
        {QStringLiteral("interrupted"), LoadOutcome::Interrupted}};
    // A name not in the table, or the empty one of an event without an outcome, reads as
    // PortError.
    return names.value(name, LoadOutcome::PortError);
}

SlotLoad::SlotLoad(QString loaderPath, QStringList arguments, QObject* parent)
    : QObject(parent), loaderPath_(std::move(loaderPath)), arguments_(std::move(arguments)) {
    process_.setStandardInputFile(QProcess::nullDevice()); // never asks for a port
    process_.setProcessChannelMode(QProcess::SeparateChannels);
    connect(&process_, &QProcess::readyReadStandardOutput, this, &SlotLoad::readEvents);
    // Messages come as events too; the plain stderr copy is not needed.
    connect(&process_, &QProcess::readyReadStandardError, this,
            [this] { process_.readAllStandardError(); });
    connect(&process_, &QProcess::finished, this, &SlotLoad::childEnded);
    killTimer_.setSingleShot(true);
    killTimer_.setInterval(kStopGraceMs);
    connect(&killTimer_, &QTimer::timeout, this, [this] { process_.kill(); });
    connect(&process_, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        // QProcess emits no finished() for a program that never started, so the load has to end
        // here. A crash is left to childEnded(), which does get called for it.
        if (error == QProcess::FailedToStart && !done_) {
            done_ = true;
            result_.outcome = LoadOutcome::PortError;
            result_.message = QStringLiteral("The loader %1 could not be started (%2).")
                                  .arg(loaderPath_, process_.errorString());
            emit finished(result_);
        }
    });
}

SlotLoad::~SlotLoad() {
    // While this waits, childEnded() can still run and emit finished().
    if (running()) {
        process_.kill();
        process_.waitForFinished(3000);
    }
}

void SlotLoad::start() {
    process_.start(loaderPath_, arguments_);
}

void SlotLoad::stop() {
    // The process id is 0 until the child exists, and kill() with 0 would send SIGINT to the
    // station's own process group.
    if (running() && process_.processId() > 0) {
        stopAsked_ = true;
        ::kill(pid_t(process_.processId()), SIGINT);
        // A repeated stop() sends SIGINT again but does not push the kill back.
        if (!killTimer_.isActive()) {
            killTimer_.start();
        }
    }
}

void SlotLoad::readEvents() {
    pending_ += process_.readAllStandardOutput();
    // Whole lines are parsed where they lie; the consumed ones go in one step at the end.
    qsizetype from = 0;
    qsizetype eol = 0;
    while ((eol = pending_.indexOf('\n', from)) >= 0) {
        // A view into pending_, not a copy: pending_ must not change until handleEvent() returns.
        const QByteArrayView line(pending_.constData() + from, eol - from);
        from = eol + 1;
        if (!line.trimmed().isEmpty()) {
            handleEvent(line);
        }
    }
    // A read can end in the middle of a line. From "ab\ncd" the line "ab" is handled, from becomes
    // 3, and "cd" stays to be completed by the next read.
    pending_.remove(0, from);
}

void SlotLoad::handleEvent(QByteArrayView line) {
    // A line that is not a JSON object gives an empty object, whose kind matches no branch, so it
    // is passed over.
    const QJsonObject e =
        QJsonDocument::fromJson(QByteArray::fromRawData(line.data(), line.size())).object();
    const QString kind = e.value(QLatin1String("event")).toString();
    if (kind == u"state") {
        emit stateChanged(e.value(QLatin1String("state")).toString());
    } else if (kind == u"file") {
        result_.firmwareSha256 = e.value(QLatin1String("sha256")).toString().toLatin1();
        const QJsonValue size = e.value(QLatin1String("size"));
        // A size that is missing or not a number stays unset, so it can be told from an empty
        // file's 0.
        result_.firmwareSize =
            size.isDouble() ? std::optional<qint64>(size.toInteger()) : std::nullopt;
        const QJsonObject signature = e.value(QLatin1String("signature")).toObject();
        if (signature.value(QLatin1String("trusted")).toBool()) {
            result_.signature =
                FirmwareSignature{signature.value(QLatin1String("key_id")).toString(),
                                  signature.value(QLatin1String("trusted_comment")).toString()};
            emit trustedSignature(*result_.signature);
        }
    } else if (kind == u"progress") {
        result_.linesSent = e.value(QLatin1String("lines")).toInteger();
        result_.bytesSent = e.value(QLatin1String("bytes")).toInteger();
        emit progress(e.value(QLatin1String("percent")).toInt());
    } else if (kind == u"output") {
        emit output(e.value(QLatin1String("data")).toString().toLatin1());
    } else if (kind == u"error") {
        const QString text = e.value(QLatin1String("message")).toString();
        // The first error text stays as the result's message; later ones are only signalled.
        if (result_.message.isEmpty()) {
            result_.message = text;
        }
        emit message(text);
    } else if (kind == u"result") {
        result_.loaderResult = true;
        result_.outcome = outcomeFromEventName(e.value(QLatin1String("outcome")).toString());
        result_.deviceText = e.value(QLatin1String("device_text")).toString();
        const QJsonObject record = e.value(QLatin1String("record")).toObject();
        // An event without this field reports no problem. One whose value is not true does, and
        // recordProblem is then never left empty, so it can serve as the sign of a failed write.
        if (record.contains(QLatin1String("written")) &&
            !record.value(QLatin1String("written")).toBool()) {
            result_.recordProblem = record.value(QLatin1String("problem")).toString();
            if (result_.recordProblem.isEmpty()) {
                result_.recordProblem = QStringLiteral("reason not told");
            }
        }
    }
    // Other events (and fields) are for other readers.
}

void SlotLoad::childEnded(int exitCode, QProcess::ExitStatus status) {
    // The last output may still be unread when the child ends, and it can hold the result event,
    // so it has to be taken in before loaderResult is tested.
    readEvents();
    if (done_) {
        return;
    }
    done_ = true;
    killTimer_.stop();
    // Set even when the loader gave its result, so a load can be both confirmed and stopped.
    result_.stopped = stopAsked_;
    if (!result_.loaderResult) {
        // With its result the loader would have written its own record: this one is the
        // station's, so it says what became of the process.
        result_.outcome = LoadOutcome::Interrupted;
        // After a crash exitCode holds the signal's number, so the same value goes to one field or
        // the other, never to both.
        const bool bySignal = status == QProcess::CrashExit;
        (bySignal ? result_.signal : result_.exitStatus) = exitCode;
        const QString how = bySignal ? QStringLiteral("signal %1").arg(exitCode)
                                     : QStringLiteral("exit status %1").arg(exitCode);
        const QString where = result_.linesSent > 0
                                  ? QStringLiteral("after line %1").arg(result_.linesSent)
                                  : QStringLiteral("before any line was sent");
        if (stopAsked_ && bySignal && exitCode == SIGINT) {
            result_.message.clear(); // stopped before it could take Ctrl-C
        } else if (stopAsked_ && bySignal && exitCode == SIGKILL) {
            // SIGKILL after a stop request is put down to killTimer_, hence the grace time in the
            // text.
            result_.message = QStringLiteral("the loader did not stop within %1 s and was killed "
                                             "%2")
                                  .arg(kStopGraceMs / 1000)
                                  .arg(where);
        } else {
            result_.message =
                QStringLiteral("the loader ended unexpectedly (%1) %2").arg(how, where);
        }
    }
    emit finished(result_);
}

} // namespace tqx::station
