#include "run/station.h"

#include "config/slots_file.h"
#include "load/outcome_codes.h"
#include "record/record_lookup.h"
#include "record/unit_serial.h"
#include "run/failure_advice.h"
#include "run/station_runtime.h"
#include "run/trace_file_name.h"
#include "settings/executable_path.h"
#include "settings/file_locations.h"
#include "settings/loader_settings.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QUuid>
#include <utility>

namespace tqx::station {

namespace {

// How often the running loaders' events are read, all at once: a loader sends a few a
// second, and the window redraws four times a second.
constexpr int kEventReadMs = 250;

// Enough of a unit's last output to hold its error report.
constexpr qsizetype kOutputTailBytes = 2048;

QString failureText(const SlotLoadResult& result) {
    if (!result.message.isEmpty()) {
        return result.message;
    }
    return QString::fromLatin1(logNameForOutcome(result.outcome));
}

} // namespace

Station::Station(StationConfig config, QString loaderPath, QObject* parent)
    : QObject(parent), config_(std::move(config)), loaderPath_(std::move(loaderPath)),
      log_(QString()) {
    if (!config_.stationName.isEmpty()) {
        // Every loader this station starts inherits it, and its records carry it.
        qputenv("TQXLOAD_STATION", config_.stationName.toUtf8());
    }
    // The settings every loader reads rule the records the station writes itself too (a
    // loader that died): LogRotateMiB=0 must keep the log whole here as well.
    readSettingsFrom(config_.settingsFile.isEmpty() ? loaderSettingsStore()
                                                    : SettingsStore(config_.settingsFile));
    const QString programFolder = QFileInfo(executableFilePath()).absolutePath();
    if (loaderPath_.isEmpty()) {
        loaderPath_ = QDir(programFolder).filePath(QStringLiteral("tqxload-cli"));
    }
    traceFolder_ = config_.traceFolder.isEmpty()
                       ? fileLocations().traceFolder
                       : QFileInfo(config_.traceFolder).absoluteFilePath();
    logPath_ = config_.logPath.isEmpty() ? defaultLoadLogPath(traceFilePath())
                                         : QFileInfo(config_.logPath).absoluteFilePath();
    log_ = LoadLog(logPath_);
    logProblem_ = logAppendProblem(logPath_);
    if (!logProblem_.isEmpty()) {
        toldLogProblem_ = logProblem_;
        // Told once whoever shows problems is listening.
        QMetaObject::invokeMethod(
            this, [this] { emit problem(logRefusal()); }, Qt::QueuedConnection);
    }
    connect(&watch_, &DeviceWatch::presenceChanged, this, &Station::presenceChanged);
    eventRead_.setInterval(kEventReadMs);
    connect(&eventRead_, &QTimer::timeout, this, &Station::readLoaderEvents);
    for (const SlotConfig& s : config_.slotList) {
        auto runtime = std::make_unique<Runtime>();
        runtime->status.config = s;
        runtime->status.needsScan = scansSerials();
        runtime->visit = ++lastVisit_;
        runtime->settle.setSingleShot(true);
        Runtime* r = runtime.get();
        connect(&runtime->settle, &QTimer::timeout, this, [this, r] { settleDone(r); });
        slots_.push_back(std::move(runtime));
    }
    rewatch();
}

Station::~Station() = default; // children still running are killed by their SlotLoad

void Station::rewatch() {
    QStringList devices;
    for (const auto& r : slots_) {
        devices << r->status.config.device;
    }
    watch_.watch(devices);
    for (const auto& r : slots_) {
        r->status.present = watch_.isPresent(r->status.config.device);
    }
}

void Station::readLoaderEvents() {
    // One poll finds the loaders that have written since; only those are read.
    eventPipes_.clear();
    for (const auto& r : slots_) {
        if (r->load) {
            eventPipes_.push_back({r->load->eventPipe(), POLLIN, 0});
        }
    }
    if (::poll(eventPipes_.data(), nfds_t(eventPipes_.size()), 0) <= 0) {
        return;
    }
    auto polled = eventPipes_.cbegin();
    for (size_t i = 0; i < slots_.size() && polled != eventPipes_.cend(); ++i) {
        SlotLoad* load = slots_[i]->load.get();
        if (load != nullptr && load->eventPipe() == polled->fd) {
            if (polled->revents != 0) {
                load->readEvents();
            }
            ++polled;
        }
    }
}

const SlotStatus& Station::slot(int index) const {
    return slots_.at(size_t(index))->status;
}

int Station::slotIndex(const QString& name) const {
    for (size_t i = 0; i < slots_.size(); ++i) {
        if (slots_[i]->status.config.name == name) {
            return int(i);
        }
    }
    return -1;
}

qint64 Station::elapsedMs(int index) const {
    if (index < 0 || index >= slotCount()) {
        return 0;
    }
    const Runtime& r = *slots_[size_t(index)];
    return r.load && r.clock.isValid() ? r.clock.elapsed() : r.status.elapsedMs;
}

bool Station::isLoading(int index) const {
    return index >= 0 && index < slotCount() && slots_[size_t(index)]->load != nullptr;
}

bool Station::anyLoading() const {
    return loadingCount() > 0;
}

int Station::confirmedCount() const {
    int n = 0;
    for (const auto& r : slots_) {
        n += r->status.confirmed;
    }
    return n;
}

int Station::failedCount() const {
    int n = 0;
    for (const auto& r : slots_) {
        n += r->status.failed;
    }
    return n;
}

int Station::stoppedCount() const {
    int n = 0;
    for (const auto& r : slots_) {
        n += r->status.stopped;
    }
    return n;
}

void Station::countFileProblem(const QString& text) {
    if (text != countedFileProblem_) {
        countedFileProblem_ = text;
        ++stationProblems_;
    }
}

int Station::loadingCount() const {
    int n = 0;
    for (const auto& r : slots_) {
        n += r->load ? 1 : 0;
    }
    return n;
}

int Station::indexOf(const Runtime* runtime) const {
    for (size_t i = 0; i < slots_.size(); ++i) {
        if (slots_[i].get() == runtime) {
            return int(i);
        }
    }
    return -1;
}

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
    // "--" keeps a firmware name that starts with a dash a file name.
    args << QStringLiteral("--") << config_.firmware;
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
    r.start = QDateTime::currentDateTimeUtc();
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
    r.outputTail.clear();
    r.outputHead.clear();
    // Known from the start when it was given; else only the load's end tells it.
    r.showGivenSerial();
    r.status.elapsedMs = 0;
    r.load = std::make_unique<SlotLoad>(loaderPath_, loaderArguments(r));
    Runtime* rp = &r;
    connect(r.load.get(), &SlotLoad::stateChanged, this, [this, rp](const QString& state) {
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
    const QString trouble = firmwareGate_.problem(config_.firmware, config_.trustedKeys);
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
    record.start = QDateTime::currentDateTimeUtc();
    record.end = record.start;
    record.slot = r.status.config.name;
    record.device = r.status.config.device;
    record.firmwarePath = absoluteFirmwarePath(QFile::encodeName(config_.firmware));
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

void Station::setAuto(bool on) {
    auto_ = on;
    for (int i = 0; i < slotCount(); ++i) {
        Runtime& r = *slots_[size_t(i)];
        if (r.load) {
            continue;
        }
        if (!on) {
            r.settle.stop();
            if (r.status.state == SlotState::Waiting || r.status.state == SlotState::Settling) {
                r.status.state = SlotState::Idle;
            }
        } else if (!r.status.present) {
            r.status.state = SlotState::Waiting;
        } else if (!r.status.awaitingNewUnit) {
            beginSettle(i);
        }
        emit slotChanged(i);
    }
}

void Station::beginSettle(int index) {
    Runtime& r = *slots_[size_t(index)];
    if (r.status.needsScan) {
        r.status.state = SlotState::Idle; // its tile asks for the scan; the scan starts it
        emit slotChanged(index);
        return;
    }
    r.status.state = SlotState::Settling;
    r.settle.start(config_.settleMs);
    emit slotChanged(index);
}

void Station::settleDone(Runtime* r) {
    if (auto_ && r->status.present && !r->load) {
        loadSlot(indexOf(r));
    }
}

void Station::presenceChanged(const QString& device, bool present) {
    for (int i = 0; i < slotCount(); ++i) {
        Runtime& r = *slots_[size_t(i)];
        if (r.status.config.device != device) {
            continue;
        }
        if (present && !r.status.present) {
            r.visit = ++lastVisit_; // another unit
        }
        r.status.present = present;
        if (present && !r.load && r.status.needsScan && !pendingScan_.isEmpty()) {
            r.status.scannedSerial = std::exchange(pendingScan_, QString());
            r.status.needsScan = false;
        }
        if (!present && r.load) {
            r.goneDuringLoad = true;
        }
        if (!present) {
            r.status.awaitingNewUnit = false; // whatever comes next is a new unit
            r.settle.stop();
            if (auto_ && !r.load) {
                r.status.state = SlotState::Waiting;
            }
        } else if (auto_ && !r.load && !r.status.awaitingNewUnit) {
            beginSettle(i);
        }
        emit slotChanged(i);
    }
}

QString Station::addSlot(const SlotConfig& slot) {
    QList<SlotConfig> all;
    for (const auto& r : slots_) {
        all << r->status.config;
    }
    all << slot;
    const QString trouble = checkSlots(all);
    if (!trouble.isEmpty()) {
        return trouble;
    }
    auto runtime = std::make_unique<Runtime>();
    runtime->status.config = slot;
    runtime->status.needsScan = scansSerials();
    runtime->visit = ++lastVisit_;
    runtime->settle.setSingleShot(true);
    Runtime* r = runtime.get();
    connect(&runtime->settle, &QTimer::timeout, this, [this, r] { settleDone(r); });
    slots_.push_back(std::move(runtime));
    config_.slotList = all;
    rewatch();
    if (auto_) {
        const int index = slotCount() - 1;
        if (!r->status.present) {
            r->status.state = SlotState::Waiting;
        } else {
            beginSettle(index);
        }
    }
    emit slotsChanged();
    return {};
}

QString Station::removeSlot(int index) {
    if (index < 0 || index >= slotCount()) {
        return QStringLiteral("No slot is selected.");
    }
    if (slots_[size_t(index)]->load) {
        return QStringLiteral("Slot \"%1\" is loading; stop it first.")
            .arg(slots_[size_t(index)]->status.config.name);
    }
    slots_.erase(slots_.begin() + index);
    config_.slotList.removeAt(index);
    rewatch();
    emit slotsChanged();
    return {};
}

} // namespace tqx::station
