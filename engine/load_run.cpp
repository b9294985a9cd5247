#include "load_run.h"

#include "file_error.h"
#include "firmware_sender.h"
#include "link.h"
#include "load_state.h"
#include "loader_settings.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <optional>
#include <sys/stat.h>

namespace tqx {

namespace {

constexpr quint32 kFirstAnswerTicks = 400;
constexpr quint32 kNextAnswerTicks = 72;

// What the running load needs beyond the shared variables. Only RunLoad sets it up.
struct ActiveLoad {
    TSerialPort* port = nullptr;
    LoadFrontEnd* frontEnd = nullptr;
    std::optional<LoadOutcome> outcome; // the first reason the load ended
    bool fileQueued = false;            // the whole file went out; the final answer is awaited
    bool endedByUs = false;             // interrupted or lost: late events are ignored
    QString lostMessage;                // the device went away; empty while it is there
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
    if (active.frontEnd != nullptr) {
        active.frontEnd->showError(message);
    } else {
        qWarning("%s", qPrintable(message));
    }
}

void showException(const QString& message) {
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

bool firmwareFileExists() {
    struct stat st {};
    return !FirmwareFileName.isEmpty() && ::stat(FirmwareFileName.constData(), &st) == 0 &&
           !S_ISDIR(st.st_mode);
}

LoadOutcome outcomeOf(const SerialError& error) {
    return error.kind() == SerialError::Kind::BufferTooSmall ? LoadOutcome::FileProblem
                                                             : LoadOutcome::PortError;
}

void runTransmission(TSerialPort& port) {
    setLoadState(lsSendingFile);
    SendFirmwareFile(port, [](const TransferProgress& progress) {
        if (active.frontEnd != nullptr) {
            active.frontEnd->transferProgress(progress);
        }
    });
    if (LoadState == lsSendingFile) {
        active.fileQueued = true;
    }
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
        port.SendText(QByteArrayLiteral("l\r"));
        port.ArmTimerTrigger(quint16(TimerTrigger), kNextAnswerTicks, true);
        break;
    case lsWaitForSndAck:
        if (handle == RebootTrigger) {
            port.SendText(QByteArrayLiteral("l\r"));
            port.ArmTimerTrigger(quint16(TimerTrigger), kNextAnswerTicks, true);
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
    if (!firmwareFileExists()) {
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

void EndLoadWait() {
    if (AwaitingFinalAnswer()) {
        endLoadByUs(LoadOutcome::Interrupted);
    }
}

void InterruptLoad() {
    if (LoadState != lsReady) {
        endLoadByUs(LoadOutcome::Interrupted);
    }
}

LoadResult RunLoad(TSerialPort& port, LoadFrontEnd& frontEnd, const LoadOptions& options) {
    active = ActiveLoad{};
    active.port = &port;
    active.frontEnd = &frontEnd;
    ProgressMeter = &frontEnd.progressDisplay();
    port.setPortPrompt([&frontEnd](const QList<PortCandidate>& candidates) {
        return frontEnd.choosePort(candidates);
    });
    const QMetaObject::Connection lost =
        QObject::connect(&port, &TSerialPort::deviceLost, &port, [](const QString& message) {
            active.lostMessage = message;
            endLoadIfLost();
        });

    LoadResult result;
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
        noteOutcome(LoadOutcome::PortError);
        result.exceptionMessage = QString::fromUtf8(e.what());
        AbortSend = true;
        setLoadState(lsReady);
    }
    try {
        CloseLink(port);
    } catch (const std::exception& e) {
        if (result.exceptionMessage.isEmpty()) {
            result.exceptionMessage = QString::fromUtf8(e.what());
        }
    }
    QObject::disconnect(lost);
    port.setPortPrompt({});
    // Unclassified only if the wait ended without any of the above: treat as a port fault.
    result.outcome = active.outcome.value_or(LoadOutcome::PortError);
    active = ActiveLoad{};
    return result;
}

} // namespace tqx
