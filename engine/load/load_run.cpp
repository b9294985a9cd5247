#include "load/load_run.h"

#include "firmware/file_error.h"
#include "load/device_text.h"
#include "load/firmware_sender.h"
#include "load/link.h"
#include "load/load_state.h"
#include "settings/loader_settings.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <optional>

namespace tqx {

namespace {

constexpr quint32 kFirstAnswerTicks = 400;
constexpr quint32 kNextAnswerTicks = 72;
// Restarts answering "l\r" beyond this, with no go-ahead between, end the load.
constexpr int kMostRestartsBeforeGoAhead = 10;
// When no progress is worth a word.
constexpr qint64 kStallNoticeMs = 10000;

// What the running load needs beyond the shared variables. Only RunLoad sets it up.
struct ActiveLoad {
    TSerialPort* port = nullptr;
    LoadFrontEnd* frontEnd = nullptr;
    const FirmwareImage* firmware = nullptr; // what is sent; none when the file was not there
    std::optional<LoadOutcome> outcome;      // the first reason the load ended
    bool fileQueued = false;                 // the whole file went out; the final answer is awaited
    bool endedByUs = false;                  // interrupted or lost: late events are ignored
    QString lostMessage;                     // the device went away; empty while it is there
    QString message;                         // the first message shown to the person
    bool loadCommandSent = false;            // "l\r" went out: an answer now answers it
    int restartsBeforeGoAhead = 0;           // "reboot." answers to "l\r" so far
    bool transmitting = false;               // lines are still being queued
    TransmissionReport report;
    // Progress after the go-ahead: a byte leaving or arriving.
    qint64 waitLimitMs = 0;
    QTimer* progressCheck = nullptr;
    QElapsedTimer lastProgress;
    qint64 lastQueued = 0;
    int lastPending = 0;
    bool receivedSinceCheck = false;
    bool stallNoticed = false;
    DeviceTextCapture deviceText;
};

ActiveLoad active;

void setLoadState(TLoadState state) {
    LoadState = state;
    if (active.frontEnd != nullptr) {
        active.frontEnd->loadStateChanged(state);
    }
}

void noteOutcome(LoadOutcome outcome) {
    if (!active.outcome) {
        active.outcome = outcome;
    }
}

void showError(const QString& message) {
    if (active.message.isEmpty()) {
        active.message = message;
    }
    if (active.frontEnd != nullptr) {
        active.frontEnd->showError(message);
    } else {
        qWarning("%s", qPrintable(message));
    }
}

void showException(const QString& message) {
    if (active.message.isEmpty()) {
        active.message = message;
    }
    if (active.frontEnd != nullptr) {
        active.frontEnd->showException(message);
    } else {
        qWarning("%s", qPrintable(message));
    }
}

void stopTimer() {
    if (active.port != nullptr && active.port->Open()) {
        try {
            active.port->ArmTimerTrigger(quint16(TimerTrigger), kNextAnswerTicks, false);
        } catch (const std::exception&) {
            // The port is going away; its timer goes with it.
        }
    }
}

// Ends the load at once for a reason outside the device dialogue.
void endLoadByUs(LoadOutcome outcome) {
    noteOutcome(outcome);
    active.endedByUs = true;
    AbortSend = true;
    stopTimer();
    setLoadState(lsReady);
}

// A lost device ends a running load with a message; before the load runs it only notes it.
void endLoadIfLost() {
    if (active.lostMessage.isEmpty() || LoadState == lsReady) {
        return;
    }
    const bool alreadyEnded = active.endedByUs;
    endLoadByUs(LoadOutcome::PortError);
    if (!alreadyEnded) {
        showError(active.lostMessage + QStringLiteral("\nThe load has been stopped; reconnect "
                                                      "the device and start the load again."));
    }
}

LoadOutcome outcomeOf(const SerialError& error) {
    return error.kind() == SerialError::Kind::BufferTooSmall ? LoadOutcome::FileProblem
                                                             : LoadOutcome::PortError;
}

// Milliseconds without progress since the go-ahead; 0 before it and after the load ended.
qint64 stalledMs() {
    if (LoadState != lsSendingFile || active.endedByUs || !active.lastProgress.isValid()) {
        return 0;
    }
    return active.lastProgress.elapsed();
}

// How often the transmission's progress is looked at: a tenth of the shortest span it
// watches for, so a stall is seen within about a fifth of it, and a long load at the
// default limits wakes for it once a second rather than four times.
int progressCheckMs() {
    qint64 shortest = kStallNoticeMs;
    if (active.waitLimitMs > 0) {
        shortest = std::min(shortest, active.waitLimitMs);
    }
    return int(std::clamp<qint64>(shortest / 10, 50, 1000));
}

void checkProgress() {
    if (LoadState != lsSendingFile || active.endedByUs || active.port == nullptr) {
        return;
    }
    const int pending = active.port->PendingOutputCount();
    if (active.report.bytesSent != active.lastQueued || pending < active.lastPending ||
        active.receivedSinceCheck) {
        active.lastProgress.start();
        active.stallNoticed = false;
    }
    active.lastQueued = active.report.bytesSent;
    active.lastPending = pending;
    active.receivedSinceCheck = false;
    const qint64 stalled = stalledMs();
    if (active.waitLimitMs > 0 && stalled >= active.waitLimitMs) {
        endLoadByUs(LoadOutcome::TimedOut);
        showError(QStringLiteral("Timed out: no byte left and none arrived for %1 s - please "
                                 "see Help")
                      .arg(active.waitLimitMs / 1000.0));
        return;
    }
    if (stalled >= kStallNoticeMs && !active.stallNoticed) {
        active.stallNoticed = true;
        if (active.frontEnd != nullptr) {
            active.frontEnd->transferStalled(stalled);
        }
    }
}

void runTransmission(TSerialPort& port) {
    active.deviceText.goAhead();
    setLoadState(lsSendingFile);
    active.lastProgress.start();
    active.lastPending = port.PendingOutputCount();
    if (active.progressCheck != nullptr) {
        active.progressCheck->start(progressCheckMs());
    }
    active.transmitting = true;
    struct Done {
        ~Done() { active.transmitting = false; }
    } done;
    SendFirmwareFile(port, *active.firmware, active.report, [](const TransferProgress& progress) {
        if (active.frontEnd != nullptr) {
            active.frontEnd->transferProgress(progress);
        }
    });
    active.transmitting = false;
    const TransmissionReport& report = active.report;
    if (report.deviceRestarted && !active.endedByUs) {
        setLoadState(lsReady);
        if (!report.stoppedEarly || report.onlyTrailingLeft) {
            noteOutcome(LoadOutcome::Confirmed);
        } else {
            noteOutcome(LoadOutcome::DeviceError);
            showError(QStringLiteral("The device restarted before the whole file was sent "
                                     "(after line %1) - please see Help")
                          .arg(report.linesSent));
        }
        return;
    }
    if (LoadState == lsSendingFile) {
        active.fileQueued = true;
    }
}

void sendLoadCommand(TSerialPort& port) {
    port.SendText(QByteArrayLiteral("l\r"));
    active.loadCommandSent = true;
    port.ArmTimerTrigger(quint16(TimerTrigger), kNextAnswerTicks, true);
}

void handleTriggerUnguarded(TSerialPort& port, quint32 handle) {
    port.ArmTimerTrigger(quint16(TimerTrigger), kNextAnswerTicks, false);
    if (handle == TimerTrigger) {
        if (active.endedByUs) {
            return; // a time-out already on its way when the load was ended
        }
        setLoadState(lsReady);
        noteOutcome(LoadOutcome::TimedOut);
        showError(QStringLiteral("Timed out - please see Help"));
        return;
    }
    switch (LoadState) {
    case lsWaitForPrompt:
        setLoadState(lsWaitForSndAck);
        sendLoadCommand(port);
        break;
    case lsWaitForSndAck:
        if (handle == RebootTrigger) {
            if (active.loadCommandSent &&
                ++active.restartsBeforeGoAhead > kMostRestartsBeforeGoAhead) {
                setLoadState(lsReady);
                noteOutcome(LoadOutcome::TimedOut);
                showError(QStringLiteral("The device keeps restarting instead of taking the "
                                         "file - please see Help"));
                break;
            }
            sendLoadCommand(port);
        } else if (handle == ErrorTrigger && active.loadCommandSent) {
            // A refusal of "l\r" is no go-ahead: the device would take nothing.
            setLoadState(lsReady);
            noteOutcome(LoadOutcome::DeviceError);
            showError(QStringLiteral("The device refused the load command - please see Help"));
        } else if (handle == ErrorTrigger) {
            // An error answering the "\r" wake-up is a first answer, as after a break.
            sendLoadCommand(port);
        } else {
            runTransmission(port);
        }
        break;
    case lsSendingFile:
        if (handle == ErrorTrigger) {
            noteOutcome(LoadOutcome::DeviceError);
            showError(QStringLiteral("Error sending file - please see Help"));
            AbortSend = true;
            setLoadState(lsReady);
        } else if (handle == RebootTrigger && active.transmitting) {
            // Restarted with lines still unqueued: answer it, queue nothing more, and let
            // the transmission tell whether anything the device needs was left.
            if (!active.report.deviceRestarted) {
                port.SendText(QByteArrayLiteral("!\r"));
                active.report.deviceRestarted = true;
                AbortSend = true;
            }
        } else if (handle == RebootTrigger) {
            port.SendText(QByteArrayLiteral("!\r"));
            noteOutcome(LoadOutcome::Confirmed);
            setLoadState(lsReady);
        }
        break;
    case lsReady:
        break;
    }
}

} // namespace

bool carriageReturnStartRequested(const QStringList& arguments) {
    if (arguments.size() < 2) {
        return false;
    }
    QString first = arguments.at(1);
    for (QChar& c : first) {
        if (c >= u'a' && c <= u'z') {
            c = QChar(c.unicode() - u'a' + u'A');
        }
    }
    return first == QLatin1String("/S");
}

void StartLoad(TSerialPort& port, const LoadOptions& options) {
    if (!port.Open() || LoadState != lsReady) {
        return;
    }
    if (active.firmware == nullptr) {
        noteOutcome(LoadOutcome::FileProblem);
        showError(QStringLiteral("Cannot locate update file - please see Help"));
        return;
    }
    if (options.carriageReturnStart) {
        setLoadState(lsWaitForSndAck);
        port.SendText(QByteArrayLiteral("\r"));
    } else {
        setLoadState(lsWaitForPrompt);
        port.SendBreakSignal(1, false);
    }
    port.ArmTimerTrigger(quint16(TimerTrigger), kFirstAnswerTicks, true);
}

void HandleTrigger(TSerialPort& port, quint32 handle) {
    // Called from the port's event handlers: nothing may escape into the event loop. A failure
    // ends the load after its message, so that nobody waits for an answer that cannot come.
    try {
        handleTriggerUnguarded(port, handle);
    } catch (const FileError& e) {
        const bool alreadyEnded = active.endedByUs;
        endLoadByUs(LoadOutcome::FileProblem);
        if (!alreadyEnded) {
            showException(e.message());
        }
    } catch (const SerialError& e) {
        if (e.kind() == SerialError::Kind::DeviceLost) {
            // A send the port could not take: the loss ends the load as its event would.
            active.lostMessage = e.message();
            endLoadIfLost();
            return;
        }
        const bool alreadyEnded = active.endedByUs;
        endLoadByUs(outcomeOf(e));
        if (!alreadyEnded) {
            showException(e.message());
        }
    } catch (const std::exception& e) {
        const bool alreadyEnded = active.endedByUs;
        endLoadByUs(LoadOutcome::PortError);
        if (!alreadyEnded) {
            showException(QString::fromUtf8(e.what()));
        }
    }
}

bool AwaitingFinalAnswer() {
    return LoadState == lsSendingFile && active.fileQueued;
}

qint64 TransferStalledMs() {
    return stalledMs();
}

bool MayStopWaiting() {
    return AwaitingFinalAnswer() || TransferStalledMs() >= kStallNoticeMs;
}

void EndLoadWait() {
    if (MayStopWaiting()) {
        endLoadByUs(LoadOutcome::Interrupted);
    }
}

void InterruptLoad() {
    if (LoadState != lsReady) {
        endLoadByUs(LoadOutcome::Interrupted);
    } else if (active.port != nullptr && active.port->CancelOpening()) {
        // Still connecting to a network port: the opening ends at once, as the load would.
        noteOutcome(LoadOutcome::Interrupted);
        active.endedByUs = true;
    }
}

void LimitLoadWait(qint64 ms) {
    if (ms > 0 && (active.waitLimitMs == 0 || ms < active.waitLimitMs)) {
        active.waitLimitMs = ms;
        if (active.progressCheck != nullptr && active.progressCheck->isActive()) {
            active.progressCheck->start(progressCheckMs());
        }
    }
}

LoadResult RunLoad(TSerialPort& port, LoadFrontEnd& frontEnd, const LoadOptions& options,
                   const FirmwareImage* firmware) {
    active = ActiveLoad{};
    active.port = &port;
    active.frontEnd = &frontEnd;
    active.firmware = firmware;
    active.waitLimitMs = options.waitLimitMs;
    ProgressMeter = &frontEnd.progressDisplay();

    LoadResult result;
    // Refused files end the load before the port is touched.
    if (const QString refusal = firmware != nullptr ? firmwareImageRefusal(*firmware) : QString();
        !refusal.isEmpty()) {
        noteOutcome(LoadOutcome::FileProblem);
        showError(refusal);
        result.outcome = LoadOutcome::FileProblem;
        result.message = refusal;
        active = ActiveLoad{};
        return result;
    }

    QTimer progressCheck;
    QObject::connect(&progressCheck, &QTimer::timeout, [] { checkProgress(); });
    active.progressCheck = &progressCheck;
    const QMetaObject::Connection received =
        QObject::connect(&port, &TSerialPort::bytesReceived, &port, [](const QByteArray& batch) {
            active.receivedSinceCheck = true;
            active.deviceText.take(batch);
        });
    port.setPortPrompt([&frontEnd](const QList<PortCandidate>& candidates) {
        return frontEnd.choosePort(candidates);
    });
    const QMetaObject::Connection lost =
        QObject::connect(&port, &TSerialPort::deviceLost, &port, [](const QString& message) {
            active.lostMessage = message;
            endLoadIfLost();
        });

    try {
        OpenLink(port);
        StartLoad(port, options);
        endLoadIfLost(); // a loss reported before the dialogue began
        // Every serial event is a posted event, so blocking until the next one is enough.
        QCoreApplication::processEvents();
        while (LoadState != lsReady) {
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        }
    } catch (const std::exception& e) {
        // An opening ended by InterruptLoad has its outcome already, and no error to tell.
        const auto* serial = dynamic_cast<const SerialError*>(&e);
        if (serial == nullptr || serial->kind() != SerialError::Kind::Interrupted) {
            noteOutcome(LoadOutcome::PortError);
            result.exceptionMessage = QString::fromUtf8(e.what());
        }
        AbortSend = true;
        setLoadState(lsReady);
    }
    try {
        CloseLink(port, port.Open() || active.outcome != LoadOutcome::Interrupted);
    } catch (const std::exception& e) {
        if (result.exceptionMessage.isEmpty()) {
            result.exceptionMessage = QString::fromUtf8(e.what());
        }
    }
    QObject::disconnect(lost);
    QObject::disconnect(received);
    progressCheck.stop();
    port.setPortPrompt({});
    // Unclassified only if the wait ended without any of the above: treat as a port fault.
    result.outcome = active.outcome.value_or(LoadOutcome::PortError);
    result.message = !active.message.isEmpty() ? active.message : result.exceptionMessage;
    result.firmwareSha256 = active.report.sha256;
    result.bytesSent = active.report.bytesSent;
    result.linesSent = active.report.linesSent;
    result.deviceText = active.deviceText.text();
    result.deviceBytes = active.deviceText.bytes();
    active = ActiveLoad{};
    return result;
}

} // namespace tqx
