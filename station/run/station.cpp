/*
 * Builds the station's slots, gathers what their loaders report and lets slots be added or
 * removed. Each slot lives in a heap-allocated Runtime, so its address holds while its index may
 * shift. slots_ and config_.slotList keep the same order and must change together. Settings and
 * paths are settled before the log is opened, and the slots exist before rewatch() and the release
 * watch start.
 */
#include "run/station.h"

#include "config/slots_file.h"
#include "release_cache.h"
#include "run/station_runtime.h"
#include "settings/executable_path.h"
#include "settings/file_locations.h"
#include "settings/loader_settings.h"

#include <QDir>
#include <QFileInfo>
#include <utility>

namespace tqx::station {

namespace {

// How often the running loaders' events are read, all at once: a loader sends a few a
// second, and the window redraws four times a second.
constexpr int kEventReadMs = 250;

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
    // A relative folder or log path is fixed against the working directory of this moment, so a
    // later change of directory does not move it.
    traceFolder_ = config_.traceFolder.isEmpty()
                       ? fileLocations().traceFolder
                       : QFileInfo(config_.traceFolder).absoluteFilePath();
    logPath_ = config_.logPath.isEmpty() ? defaultLoadLogPath(traceFilePath())
                                         : QFileInfo(config_.logPath).absoluteFilePath();
    // log_ was constructed with an empty path because the real one is known only now.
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
        // The timer captures the Runtime's pointer, not its index, because removing an earlier
        // slot shifts the indexes. The timer is part of the Runtime and goes with it, so the
        // pointer cannot outlive its target.
        connect(&runtime->settle, &QTimer::timeout, this, [this, r] { settleDone(r); });
        slots_.push_back(std::move(runtime));
    }
    rewatch();
    followReleases();
}

Station::~Station() = default; // children still running are killed by their SlotLoad

void Station::followReleases() {
    if (config_.release.isEmpty()) {
        return;
    }
    // Must come before the watch starts, as the news handler dereferences following_.
    following_.emplace(config_.release);
    releaseWatch_ = std::make_unique<ReleaseWatch>(config_.release, config_.database);
    connect(releaseWatch_.get(), &ReleaseWatch::news, this, [this](const ReleaseNews& news) {
        forgetRecalledReleases(config_.release, news.releases, releaseCacheFolder());
        if (following_->takeNews(news)) {
            emit releaseChanged();
        }
    });
    releaseWatch_->start();
}

void Station::takeLoadedRelease(Runtime& r) {
    if (following_ && r.release) {
        if (following_->takeLoaded(*r.release)) {
            emit releaseChanged();
        }
    }
    // Cleared whether or not a product is followed, so one load's release is not taken again for
    // the next.
    r.release.reset();
}

void Station::readLoaderEvents() {
    // One poll finds the loaders that have written since; only those are read.
    eventPipes_.clear();
    for (const auto& r : slots_) {
        if (r->load) {
            eventPipes_.push_back({r->load->eventPipe(), POLLIN, 0});
        }
    }
    // A timeout of zero makes this return at once. Zero covers both no waiting events and no
    // running loader; a failed poll is left for the next tick.
    if (::poll(eventPipes_.data(), nfds_t(eventPipes_.size()), 0) <= 0) {
        return;
    }
    // The pipes were listed in slot order, so one walk pairs them with their loads. The descriptor
    // is compared again because readEvents() emits signals, whose handlers may change the loads.
    auto polled = eventPipes_.cbegin();
    for (size_t i = 0; i < slots_.size() && polled != eventPipes_.cend(); ++i) {
        SlotLoad* load = slots_[i]->load.get();
        if (load != nullptr && load->eventPipe() == polled->fd) {
            // Any flag counts, not just POLLIN, so a pipe whose writer has closed is read too.
            if (polled->revents != 0) {
                load->readEvents();
            }
            ++polled;
        }
    }
}

const SlotStatus& Station::slot(int index) const {
    // An index out of range throws here, while elapsedMs() answers 0 and isLoading() false.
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
    // The live clock counts only while a load exists; afterwards the stored time of the slot is
    // given.
    return r.load && r.clock.isValid() ? r.clock.elapsed() : r.status.elapsedMs;
}

bool Station::isLoading(int index) const {
    return index >= 0 && index < slotCount() && slots_[size_t(index)]->load != nullptr;
}

bool Station::anyLoading() const {
    return loadingCount() > 0;
}

int Station::confirmedCount() const {
    // Summed afresh from the slots present, so removing a slot takes its count out of the total;
    // the same holds for the failed and stopped counts.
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
    // Only a change of text counts: A, A, B, A adds three when some other text came before.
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

QString Station::addSlot(const SlotConfig& slot) {
    QList<SlotConfig> all;
    for (const auto& r : slots_) {
        all << r->status.config;
    }
    all << slot;
    // The new slot is checked together with the existing ones, before anything is changed, so a
    // refusal leaves the station as it was.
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
    // In automatic mode the new slot joins at once: it waits when no device is present and
    // otherwise begins settling. r still points to the Runtime, since moving the unique_ptr does
    // not move the object.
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
    // Erasing a loading slot would destroy its SlotLoad, whose destructor kills the loader, so the
    // slot must be stopped first.
    if (slots_[size_t(index)]->load) {
        return QStringLiteral("Slot \"%1\" is loading; stop it first.")
            .arg(slots_[size_t(index)]->status.config.name);
    }
    // Both lists drop the same index to stay in step. Later slots move down by one, so indexes
    // kept from before are stale.
    slots_.erase(slots_.begin() + index);
    config_.slotList.removeAt(index);
    rewatch();
    emit slotsChanged();
    return {};
}

} // namespace tqx::station
