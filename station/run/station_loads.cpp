// The station's loads: each one started as a loader child, ended with its record, or stopped.
#include "load/outcome_codes.h"
#include "process/wall_clock.h"
#include "record/record_lookup.h"
#include "record/unit_serial.h"
#include "run/failure_advice.h"
#include "run/station.h"
#include "run/station_runtime.h"
#include "run/trace_file_name.h"
#include "settings/file_locations.h"

#include <QDir>
#include <QFileInfo>
#include <QUuid>

namespace tqx::station {

namespace {

// Enough of a unit's last output to hold its error report.
constexpr qsizetype kOutputTailBytes = 2048;

QString failureText(const SlotLoadResult& result) {
    // A refusal comes last, after any notes on the way to it (a recall above the release).
    if (result.outcome == LoadOutcome::FileProblem && !result.lastMessage.isEmpty()) {
        return result.lastMessage;
    }
    if (!result.message.isEmpty()) {
        return result.message;
    }
    return QString::fromLatin1(logNameForOutcome(result.outcome));
}

} // namespace

QStringList Station::loaderArguments(Runtime& r) {
    const SlotConfig& s = r.status.config;
    makePrivateFolder(traceFolder_);
    r.status.trace =
        QDir(traceFolder_)
            .filePath(QStringLiteral("%1 %2.trc")
                          .arg(traceNamePart(s.name),
                               r.start.toLocalTime().toString(u"yyyyMMdd-HHmmss-zzz")));
    QStringList args{QStringLiteral("--json"),
                     QStringLiteral("--device"),
                     s.device,
                     QStringLiteral("--baud"),
                     QString::number(s.baud.value_or(config_.baud)),
                     QStringLiteral("--trace"),
                     r.status.trace,
                     QStringLiteral("--log"),
                     logPath_,
                     QStringLiteral("--slot"),
                     s.name,
                     QStringLiteral("--record-id"),
                     r.recordId};
    if (!config_.settingsFile.isEmpty()) {
        args << QStringLiteral("--settings") << config_.settingsFile;
    }
    if (s.carriageReturnStart) {
        args << QStringLiteral("--cr-start");
    }
    for (const QString& key : config_.trustedKeys) {
        args << QStringLiteral("--trusted-key") << key;
    }
    if (!r.givenSerial.isEmpty()) {
        args << QStringLiteral("--unit-serial") << r.givenSerial
             << QStringLiteral("--serial-source") << QString::fromLatin1(kSerialSourceScan);
    } else if (!config_.serialFromBanner.isEmpty()) {
        args << QStringLiteral("--serial-from-banner") << config_.serialFromBanner;
    }
    if (following_) {
        // The loader takes the current release itself, through the one load path.
        args << QStringLiteral("--release") << config_.release << QStringLiteral("--db")
             << config_.database;
    } else {
        // "--" keeps a firmware name that starts with a dash a file name.
        args << QStringLiteral("--") << config_.firmware;
    }
    return args;
}

bool Station::loadSlot(int index) {
    if (index < 0 || index >= slotCount()) {
        return false;
    }
    Runtime& r = *slots_[size_t(index)];
    if (r.load || !r.status.present || r.status.needsScan) {
        return false;
    }
    r.settle.stop();
    if (logRefusesLoads(r) || firmwareRefusesLoads(r)) {
        return false;
    }
    r.start = wallClockUtc();
    r.recordId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    r.logMark = markLog(logPath_);
    r.firmwareStamp = fileStampOf(QFile::encodeName(config_.firmware));
    r.goneDuringLoad = false;
    r.loadVisit = r.visit;
    // The scan is this unit's: the next unit needs its own.
    r.givenSerial = r.status.scannedSerial;
    r.status.scannedSerial.clear();
    r.status.needsScan = scansSerials();
    r.status.recordProblem.clear();
    r.status.traceProblem.clear();
    r.clock.start();
    r.status.state = SlotState::Loading;
    r.status.percent = 0;
    r.status.message.clear();
    r.status.loaderState.clear();
    r.status.signature.clear();
    r.status.unitSaid.clear();
    r.status.callsOperator = false;
    r.release.reset();
    r.outputTail.clear();
    r.outputHead.clear();
    // Known from the start when it was given; else only the load's end tells it.
    r.showGivenSerial();
    r.status.elapsedMs = 0;
    r.load = std::make_unique<SlotLoad>(loaderPath_, loaderArguments(r));
    Runtime* rp = &r;
    connect(r.load.get(), &SlotLoad::stateChanged, this, [this, rp](const QString& state) {
        takeLoadedRelease(*rp);
        rp->status.loaderState = state;
        emit slotChanged(indexOf(rp));
    });
    connect(r.load.get(), &SlotLoad::progress, this, [this, rp](int percent) {
        rp->status.percent = percent;
        emit slotChanged(indexOf(rp));
    });
    connect(r.load.get(), &SlotLoad::trustedSignature, this,
            [this, rp](const FirmwareSignature& signature) {
                rp->status.signature = trustedSignatureText(signature);
                rp->release = parseReleaseWords(signature.trustedComment.toUtf8()).words;
                emit slotChanged(indexOf(rp));
            });
    connect(r.load.get(), &SlotLoad::output, this, [this, rp](const QByteArray& bytes) {
        rp->outputTail = (rp->outputTail + bytes).right(kOutputTailBytes);
        if (rp->outputHead.size() < kBannerSearchLimit) {
            rp->outputHead += bytes.left(kBannerSearchLimit - rp->outputHead.size());
        }
        emit slotOutput(indexOf(rp), bytes);
    });
    connect(r.load.get(), &SlotLoad::finished, this,
            [this, rp](const SlotLoadResult& result) { finishLoad(rp, result); });
    r.load->start();
    if (!eventRead_.isActive()) {
        eventRead_.start();
    }
    emit loadStarted(index);
    emit slotChanged(index);
    return true;
}

QString Station::checkFirmware(const QString& path, QString* summary) {
    const QString trouble = firmwareGate_.problem(path, config_.trustedKeys);
    if (summary != nullptr) {
        *summary = firmwareGate_.summary();
    }
    return trouble;
}

bool Station::firmwareRefusesLoads(Runtime& r) {
    // A followed product's release is the loader's to judge, but one recalled under this
    // station's loads is refused here: the database may be out of reach by the next load.
    const QString trouble = following_
                                ? following_->refusal()
                                : firmwareGate_.problem(config_.firmware, config_.trustedKeys);
    if (trouble.isEmpty()) {
        toldFirmwareProblem_.clear();
        countedFileProblem_.clear();
        return false;
    }
    countFileProblem(trouble);
    r.status.state = SlotState::Failed;
    r.status.outcome = LoadOutcome::FileProblem;
    r.status.unitSaid.clear();
    r.status.message = QStringLiteral("not loaded: %1").arg(trouble);
    // A refusal is a load in the log too, with nothing sent.
    LoadRecord record;
    record.start = wallClockUtc();
    record.end = record.start;
    record.slot = r.status.config.name;
    record.device = r.status.config.device;
    if (!following_) {
        record.firmwarePath = absoluteFirmwarePath(QFile::encodeName(config_.firmware));
    }
    record.baud = r.status.config.baud.value_or(config_.baud);
    record.outcome = LoadOutcome::FileProblem;
    record.message = trouble;
    log_.append(record);
    r.status.recordProblem = log_.lastFailure();
    emit slotChanged(indexOf(&r));
    if (trouble != toldFirmwareProblem_) {
        toldFirmwareProblem_ = trouble;
        emit problem(trouble + (trouble.endsWith(u'.') ? QString() : QStringLiteral(".")) +
                     QStringLiteral(" No unit is loaded until it is mended."));
    }
    return true;
}

int Station::loadChosen(LoadChoice choice, int* alreadyLoaded, int* awaitingScan) {
    // A refusal tells its problem, and whoever shows it may run an event loop in which slots
    // come and go: each slot is found again before it starts.
    std::vector<const Runtime*> all;
    for (const auto& r : slots_) {
        all.push_back(r.get());
    }
    int started = 0;
    int skipped = 0;
    int unscanned = 0;
    for (const Runtime* r : all) {
        const int index = indexOf(r);
        if (index < 0) {
            continue;
        }
        const SlotTaken taken = takesSlot(choice, r->status, r->load != nullptr);
        skipped += taken == SlotTaken::AlreadyLoaded ? 1 : 0;
        if (taken == SlotTaken::Yes && r->status.needsScan) {
            ++unscanned;
            continue;
        }
        started += taken == SlotTaken::Yes && loadSlot(index) ? 1 : 0;
    }
    if (alreadyLoaded != nullptr) {
        *alreadyLoaded = skipped;
    }
    if (awaitingScan != nullptr) {
        *awaitingScan = unscanned;
    }
    return started;
}

void Station::finishLoad(Runtime* r, const SlotLoadResult& loaderSaid) {
    SlotLoadResult result = loaderSaid;
    // A loader that died may have written its record first: then the log says how it ended.
    std::optional<QJsonObject> logged;
    if (!result.loaderResult) {
        logged = findLogRecord(logPath_, r->recordId, r->logMark);
        if (logged) {
            result.outcome = outcomeFromLogName(logged->value(QLatin1String("outcome")).toString())
                                 .value_or(result.outcome);
            result.message = logged->value(QLatin1String("message")).toString();
        }
    }
    r->status.elapsedMs = r->clock.elapsed();
    r->status.deviceText = result.deviceText;
    if (result.loaderResult) {
        r->status.unitSerial = result.unitSerial;
        r->status.unitSerialSource = result.unitSerialSource;
    } else if (logged) {
        const QJsonObject unit = logged->value(QLatin1String("unit")).toObject();
        r->status.unitSerial = unit.value(QLatin1String("serial")).toString();
        r->status.unitSerialSource = unit.value(QLatin1String("serial_source")).toString();
    } else {
        knownUnitSerial(*r);
    }
    r->status.outcome = result.outcome;
    if (result.outcome == LoadOutcome::DeviceError) {
        r->status.unitSaid = unitErrorWords(r->outputTail);
    }
    if (result.outcome == LoadOutcome::Confirmed) {
        r->status.state = SlotState::Confirmed;
        ++r->status.confirmed;
        r->status.unitVerdicts = tally_.verdict(r->loadVisit, r->status.unitSerial, true);
    } else {
        // A loader that died on its own failed, whatever its record calls it.
        const bool stopped = result.outcome == LoadOutcome::Interrupted &&
                             (result.stopped || result.loaderResult || logged);
        r->status.state = stopped ? SlotState::Stopped : SlotState::Failed;
        r->status.message = failureText(result);
        if (stopped) {
            ++r->status.stopped;
        } else if (result.outcome == LoadOutcome::FileProblem) {
            ++fileProblemLoads_; // the station's problem, not the unit's
            countFileProblem(r->status.message);
        } else {
            ++r->status.failed;
            r->status.unitVerdicts = tally_.verdict(r->loadVisit, r->status.unitSerial, false);
            r->status.callsOperator = true; // a unit to take out: someone must come and see
        }
    }
    r->status.recordProblem = result.recordProblem;
    if (!result.loaderResult && !logged) {
        recordCrash(*r, result);
    }
    if (!r->status.recordProblem.isEmpty()) {
        ++unrecorded_;
        unrecordedReason_ = r->status.recordProblem;
    }
    if (result.loaderResult || logged) {
        checkTrace(*r, result);
    }
    // The unit in the slot has had its load; Auto waits for the next one, unless the device
    // went away and came back while the load ran: that is a new unit already.
    const bool newUnit = r->goneDuringLoad && r->status.present;
    r->status.awaitingNewUnit = r->status.present && !newUnit;
    // The child's object goes once its signal has returned. From here on the slot may be
    // removed, and before here others may have been (a problem told above can run an event
    // loop), so its index is looked up at each use.
    r->load.release()->deleteLater();
    emit loadFinished(indexOf(r), result);
    if (indexOf(r) >= 0) {
        emit slotChanged(indexOf(r));
    }
    if (newUnit && auto_ && indexOf(r) >= 0) {
        beginSettle(indexOf(r));
    }
    if (!anyLoading()) {
        eventRead_.stop();
        emit idle();
    }
}

void Station::stop(int index) {
    if (index < 0 || index >= slotCount()) {
        return;
    }
    Runtime& r = *slots_[size_t(index)];
    if (r.settle.isActive()) {
        r.settle.stop();
        r.status.state = SlotState::Idle;
        emit slotChanged(index);
    }
    if (r.load) {
        r.load->stop();
    }
}

void Station::acknowledge(int index) {
    if (index >= 0 && index < slotCount() && slots_[size_t(index)]->status.callsOperator) {
        slots_[size_t(index)]->status.callsOperator = false;
        emit slotChanged(index);
    }
}

void Station::stopAll() {
    for (int i = 0; i < slotCount(); ++i) {
        stop(i);
    }
}

} // namespace tqx::station
