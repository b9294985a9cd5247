// The station's side of the record: the load log it refuses to load without, the record of a
// loader that died without writing its own, and the trace a loader should have left.
#include "process/wall_clock.h"
#include "run/station.h"
#include "run/station_runtime.h"
#include "settings/file_locations.h"

#include <QFile>
#include <QFileInfo>

namespace tqx::station {

namespace {

QString logRefusalText(const QString& path, const QString& reason) {
    return QStringLiteral("The load log %1 cannot be written (%2), so no load is started: every "
                          "load must leave its record. Make the file writable, or name another "
                          "with --log or Log= in the slots file.")
        .arg(path, reason);
}

} // namespace

QString Station::logRefusal() const {
    return logProblem_.isEmpty() ? QString() : logRefusalText(logPath_, logProblem_);
}

QString Station::unrecordedSummary() const {
    if (unrecorded_ == 0) {
        return {};
    }
    return QStringLiteral("%1 %2 could not be written to %3: %4")
        .arg(unrecorded_)
        .arg(unrecorded_ == 1 ? QStringLiteral("record") : QStringLiteral("records"), logPath_,
             unrecordedReason_);
}

QString Station::untracedSummary() const {
    if (untraced_ == 0) {
        return {};
    }
    return QStringLiteral("%1 %2 missing: %3")
        .arg(untraced_)
        .arg(untraced_ == 1 ? QStringLiteral("trace") : QStringLiteral("traces"), untracedReason_);
}

bool Station::logRefusesLoads(Runtime& r) {
    const QString reason = logAppendProblem(logPath_);
    if (reason.isEmpty()) {
        toldLogProblem_.clear();
        return false;
    }
    r.status.state = SlotState::Failed;
    r.status.outcome.reset(); // no load ran: the message says what to mend
    r.status.message =
        QStringLiteral("not loaded: the load log %1 cannot be written (%2)").arg(logPath_, reason);
    emit slotChanged(indexOf(&r));
    if (reason != toldLogProblem_) {
        toldLogProblem_ = reason;
        emit problem(logRefusalText(logPath_, reason));
    }
    return true;
}

// A loader that reached the unit writes its trace as it closes the port; one that ended by
// itself without it lost the trace, and that is told like a lost record.
void Station::checkTrace(Runtime& r, const SlotLoadResult& result) {
    if (!result.talked || QFileInfo(r.status.trace).size() > 0) {
        return;
    }
    // The loader tells a failed trace as it closes the port: its last words, if any, say why.
    r.status.traceProblem = QStringLiteral("none was written to %1").arg(r.status.trace);
    if (!result.lastMessage.isEmpty()) {
        r.status.traceProblem += QStringLiteral(" (the loader said: %1)").arg(result.lastMessage);
    }
    ++untraced_;
    untracedReason_ = r.status.traceProblem;
}

// A loader that died without its result and without its record: the station writes the record
// instead, with what the loader's events told.
void Station::recordCrash(Runtime& r, const SlotLoadResult& result) {
    const QByteArray firmware = QFile::encodeName(config_.firmware);
    LoadRecord record;
    record.id = r.recordId;
    record.start = r.start;
    record.end = wallClockUtc();
    record.slot = r.status.config.name;
    record.device = r.status.config.device;
    record.usb = usbIdentityOf(record.device);
    record.firmwarePath = absoluteFirmwarePath(firmware);
    if (!result.firmwareSha256.isEmpty()) {
        record.firmwareSha256 = result.firmwareSha256;
        record.firmwareSize = result.firmwareSize;
        record.firmwareStamp = r.firmwareStamp;
        noteFirmwareChanges(record, firmware);
    }
    record.firmwareSignature = result.signature;
    record.baud = r.status.config.baud.value_or(config_.baud);
    record.outcome = result.outcome;
    record.loaderDied = result.signal || result.exitStatus;
    record.loaderExitStatus = result.exitStatus;
    record.loaderSignal = result.signal;
    record.bytesSent = result.bytesSent;
    record.linesSent = result.linesSent;
    record.message = result.message;
    record.unitSerial = r.status.unitSerial;
    record.unitSerialSource = r.status.unitSerialSource;
    if (QFileInfo::exists(r.status.trace)) {
        record.trace = r.status.trace;
    }
    const QString trouble = log_.append(record);
    r.status.recordProblem = log_.lastFailure();
    if (!trouble.isEmpty()) {
        emit problem(trouble);
    }
}

} // namespace tqx::station
