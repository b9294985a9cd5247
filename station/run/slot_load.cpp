#include "run/slot_load.h"


#include <QJsonDocument>
#include <QJsonObject>
#include <csignal>
#include <unistd.h>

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
    return names.value(name, LoadOutcome::PortError);
}

SlotLoad::SlotLoad(QString loaderPath, QStringList arguments, QObject* parent)
    : QObject(parent), loaderPath_(std::move(loaderPath)), arguments_(std::move(arguments)) {
    process_.setStandardInputFile(QProcess::nullDevice()); // never asks for a port
    // Standard output goes to events_ (see start()). Messages come as events too; the plain
    // stderr copy is not needed.
    process_.setStandardOutputFile(QProcess::nullDevice());
    process_.setStandardErrorFile(QProcess::nullDevice());
    connect(&process_, &QProcess::finished, this, &SlotLoad::childEnded);
    killTimer_.setSingleShot(true);
    killTimer_.setInterval(kStopGraceMs);
    connect(&killTimer_, &QTimer::timeout, this, [this] { process_.kill(); });
    connect(&process_, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart) {
            failToStart(process_.errorString());
        }
    });
}

SlotLoad::~SlotLoad() {
    if (running()) {
        process_.kill();
        process_.waitForFinished(3000);
    }
}

void SlotLoad::start() {
    if (!events_.error().isEmpty()) {
        // Told once start() has returned, as a loader that cannot be run is.
        QMetaObject::invokeMethod(
            this, [this] { failToStart(QStringLiteral("no pipe: %1").arg(events_.error())); },
            Qt::QueuedConnection);
        return;
    }
    process_.setChildProcessModifier([fd = events_.writeEnd()] {
        if (::dup2(fd, STDOUT_FILENO) < 0) {
            ::_exit(127);
        }
        // A group of its own: a hang-up or Ctrl-C meant for the station reaches the loader
        // only as the station's Stop, which lets it finish its record and trace.
        ::setpgid(0, 0);
        ::signal(SIGPIPE, SIG_DFL); // the station ignores it; the loader decides for itself
    });
    process_.start(loaderPath_, arguments_);
    events_.closeWriteEnd();
}

void SlotLoad::failToStart(const QString& why) {
    if (done_) {
        return;
    }
    done_ = true;
    result_.outcome = LoadOutcome::PortError;
    result_.message =
        QStringLiteral("The loader %1 could not be started (%2).").arg(loaderPath_, why);
    emit finished(result_);
}

void SlotLoad::stop() {
    if (running() && process_.processId() > 0) {
        stopAsked_ = true;
        ::kill(pid_t(process_.processId()), SIGINT);
        if (!killTimer_.isActive()) {
            killTimer_.start();
        }
    }
}

void SlotLoad::readEvents() {
    events_.readAvailable(pending_);
    // Whole lines are parsed where they lie; the consumed ones go in one step at the end.
    qsizetype from = 0;
    qsizetype eol = 0;
    while ((eol = pending_.indexOf('\n', from)) >= 0) {
        const QByteArrayView line(pending_.constData() + from, eol - from);
        from = eol + 1;
        if (!line.trimmed().isEmpty()) {
            handleEvent(line);
        }
    }
    pending_.remove(0, from);
}

void SlotLoad::handleEvent(QByteArrayView line) {
    const QJsonObject e =
        QJsonDocument::fromJson(QByteArray::fromRawData(line.data(), line.size())).object();
    const QString kind = e.value(QLatin1String("event")).toString();
    if (kind == u"state") {
        result_.talked = true;
        emit stateChanged(e.value(QLatin1String("state")).toString());
    } else if (kind == u"file") {
        result_.firmwareSha256 = e.value(QLatin1String("sha256")).toString().toLatin1();
        const QJsonValue size = e.value(QLatin1String("size"));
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
        if (result_.message.isEmpty()) {
            result_.message = text;
        }
        result_.lastMessage = text;
        emit message(text);
    } else if (kind == u"result") {
        result_.loaderResult = true;
        result_.outcome = outcomeFromEventName(e.value(QLatin1String("outcome")).toString());
        result_.deviceText = e.value(QLatin1String("device_text")).toString();
        const QJsonObject unit = e.value(QLatin1String("unit")).toObject();
        result_.unitSerial = unit.value(QLatin1String("serial")).toString();
        result_.unitSerialSource = unit.value(QLatin1String("serial_source")).toString();
        const QJsonObject record = e.value(QLatin1String("record")).toObject();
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
    readEvents();
    if (done_) {
        return;
    }
    done_ = true;
    killTimer_.stop();
    result_.stopped = stopAsked_;
    if (!result_.loaderResult) {
        // With its result the loader would have written its own record: this one is the
        // station's, so it says what became of the process.
        result_.outcome = LoadOutcome::Interrupted;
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
