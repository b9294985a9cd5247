// The station: its slots, the load running in each (one tqxload-cli child per load), and the
// rules of Load all, Auto and Stop. Both the window and the headless run drive one Station.
//
// Auto: a slot whose device is absent waits; when the device appears the slot waits the
// settle time and loads. After a result it loads again only once its device has gone away
// and come back (a new unit), never twice on the same unit; a unit that arrived while the load
// ran is loaded when it ends. Load all starts every present slot that is not loading, except
// one whose unit is confirmed and still plugged in, whatever Auto says.
//
// Every load leaves one record in the load log: no load starts while the log cannot be
// appended to, a loader that dies without its result gets its record from the station (unless
// the log shows it wrote its own just before: then the slot shows and counts what the log
// says), and a record or a trace that could not be written is told on the slot's row and in
// the totals.
#pragma once

#include "config/slot_config.h"
#include "record/load_log.h"
#include "run/device_watch.h"
#include "run/firmware_gate.h"
#include "run/release_following.h"
#include "run/retry_rules.h"
#include "run/slot_load.h"
#include "run/unit_tally.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <memory>
#include <optional>
#include <poll.h>
#include <vector>

namespace tqx::station {

enum class SlotState { Idle, Waiting, Settling, Loading, Confirmed, Failed, Stopped };

struct SlotStatus {
    SlotConfig config;
    SlotState state = SlotState::Idle;
    bool present = false;
    bool awaitingNewUnit = false; // the unit now in the slot was already loaded
    int percent = 0;
    QString loaderState;   // the loader's protocol state while loading
    QString message;       // why the last load failed, or empty
    QString recordProblem; // why the last load's record could not be written, or empty
    QString traceProblem;  // why the last load's trace is missing, or empty
    qint64 elapsedMs = 0;  // of the running load, or of the last one
    int confirmed = 0;
    int failed = 0;     // the unit's failures: not stops, nor firmware file problems
    int stopped = 0;    // loads the operator (or a signal) stopped
    QString trace;      // trace file of the running or last load
    QString signature;  // "signed with trusted key ...: <trusted comment>" of the running or
                        // last load; empty when not signed with one
    QString deviceText; // what the last loaded unit printed before the go-ahead (its banner)
    std::optional<LoadOutcome> outcome; // of the last load that ran; none before one has
    QString unitSaid;           // the unit's own error words in its output ("error 42"), or empty
    bool callsOperator = false; // failed, and nobody has acknowledged it yet
    // The serial of the last loaded unit and its source ("scan", "banner"), as its record
    // keeps them; empty when it is not known by one.
    QString unitSerial;
    QString unitSerialSource;
    // The station takes serials by scan and this slot has none for its next load: it waits for
    // one. Each load takes its scan; the next unit needs a new one.
    bool needsScan = false;
    QString scannedSerial; // scanned for the next load, or empty
    int unitVerdicts = 0;  // loads with a verdict that the last load's unit has had, that one too
};

// "confirmed", "failed: <why>", ..., with ", but its record could not be written (<why>)"
// and ", but its trace is missing: <why>" when those happened.
QString slotStateText(const SlotStatus& status);

class Station : public QObject {
    Q_OBJECT
public:
    // loaderPath: the tqxload-cli to run; empty: the one beside this program.
    explicit Station(StationConfig config, QString loaderPath = {}, QObject* parent = nullptr);
    ~Station() override;

    const StationConfig& config() const { return config_; }
    int slotCount() const { return int(slots_.size()); }
    const SlotStatus& slot(int index) const; // index must be one of the slots
    // The slot's index now, or -1: what a caller holds across a question box or any other
    // event loop is the name, since slots may be added or removed meanwhile.
    int slotIndex(const QString& name) const;
    qint64 elapsedMs(int index) const; // live while loading
    bool isLoading(int index) const;   // false for no such slot
    bool anyLoading() const;
    bool autoMode() const { return auto_; }
    QString loaderPath() const { return loaderPath_; }
    QString logPath() const { return logPath_; }
    QString traceFolder() const { return traceFolder_; }
    void setFirmware(const QString& path) { config_.firmware = path; }
    // With Release=: the release in force, as the central record and this station's loads
    // tell it; nothing for a station that loads a file.
    const ReleaseInForce* releaseInForce() const {
        return following_ ? &following_->inForce() : nullptr;
    }
    // A locked station's firmware and slots may change until it is closed, as with --setup;
    // the slots file stays locked.
    void unlockUntilClosed() { config_.setup = true; }
    // The firmware at path judged as a load would judge it: the problem in words, or empty
    // with what the file holds in summary.
    QString checkFirmware(const QString& path, QString* summary);

    // Units since start, each counted once however often it was loaded (unit_tally.h).
    UnitTally::Counts unitCounts() const { return tally_.counts(); }
    // Loads since start.
    int confirmedCount() const;
    int failedCount() const;
    int stoppedCount() const;
    int loadingCount() const;
    // Firmware file problems, each counted once however many slots it kept from loading; and
    // the loads that ended on one.
    int stationProblemCount() const { return stationProblems_; }
    int fileProblemLoadCount() const { return fileProblemLoads_; }
    int unrecordedCount() const { return unrecorded_; } // loads whose record was not written
    // "M records could not be written to <log>: <last reason>", or empty when none.
    QString unrecordedSummary() const;
    int untracedCount() const { return untraced_; } // loads that reached a unit, without trace
    // "M traces missing: <last reason>", or empty when none.
    QString untracedSummary() const;

    // Why the log could not be appended to when the station started, in a few words; loads
    // are refused while that lasts. Empty when it could.
    const QString& logProblem() const { return logProblem_; }
    // That problem told in words, with what to do; empty when there is none.
    QString logRefusal() const;

    // Starts the slots that `choice` takes (retry_rules.h); returns how many started, in
    // alreadyLoaded how many Load all left alone because their unit is confirmed and still
    // plugged in, and in awaitingScan how many it took but could not start for want of the
    // unit's scanned serial.
    int loadChosen(LoadChoice choice, int* alreadyLoaded = nullptr, int* awaitingScan = nullptr);
    int loadAll() { return loadChosen(LoadChoice::All); }
    bool loadSlot(int index); // false for no such slot, or one still waiting for its scan

    // A scanned serial (SerialSource=scan): given to slot `selected`. With ScanThenPlug it goes
    // to the plugged-in unit that waits for one (the selected one when several do), else it is
    // kept for the next slot whose unit appears. Why it was refused (not a serial, no such slot,
    // several units wait and none is selected), else empty, with the slot it went to in `given`
    // (-1 while kept). With Auto on, a slot whose unit is there loads once it has its serial.
    QString scan(const QString& serial, int selected, int* given = nullptr);
    // The scan waiting for the next unit to appear (ScanThenPlug), or empty.
    const QString& pendingScan() const { return pendingScan_; }
    void setAuto(bool on);
    void stop(int index); // nothing for no such slot
    // The operator has seen the slot's failure: it stops calling for attention.
    void acknowledge(int index);
    void stopAll();

    // Window editing: the reason when refused (the slot is loading, or the slot list would
    // break the rules of checkSlots()), else empty.
    QString addSlot(const SlotConfig& slot);
    QString removeSlot(int index);

signals:
    void slotChanged(int index);
    void slotOutput(int index, const QByteArray& bytes);
    void loadStarted(int index);
    void loadFinished(int index, const tqx::station::SlotLoadResult& result);
    void slotsChanged();               // added or removed
    void idle();                       // the last running load has ended
    void problem(const QString& text); // something to tell once (a log that cannot be written)
    void releaseChanged();             // releaseInForce() is another

private:
    struct Runtime;
    void presenceChanged(const QString& device, bool present);
    void beginSettle(int index);
    void settleDone(Runtime* runtime);
    void finishLoad(Runtime* runtime, const SlotLoadResult& result);
    void recordCrash(Runtime& runtime, const SlotLoadResult& result);
    void knownUnitSerial(Runtime& runtime);
    // Each unit waits for a scan of its serial before it loads.
    bool scansSerials() const { return config_.serialSource == SerialSource::Scan; }
    void giveSerial(int index, const QString& serial);
    void checkTrace(Runtime& runtime, const SlotLoadResult& result);
    bool logRefusesLoads(Runtime& runtime);
    bool firmwareRefusesLoads(Runtime& runtime);
    void followReleases();
    void takeLoadedRelease(Runtime& runtime);
    void countFileProblem(const QString& text);
    int indexOf(const Runtime* runtime) const;
    void rewatch();
    void readLoaderEvents();
    QStringList loaderArguments(Runtime& runtime);

    StationConfig config_;
    QString loaderPath_;
    QString logPath_;
    QString traceFolder_;
    LoadLog log_;
    QString logProblem_;
    QString toldLogProblem_; // the last refusal told, so that each is told once
    FirmwareGate firmwareGate_;
    QString toldFirmwareProblem_;
    std::optional<ReleaseFollowing> following_;
    std::unique_ptr<ReleaseWatch> releaseWatch_;
    QString countedFileProblem_; // the file problem last counted, until a load passes the gate
    int stationProblems_ = 0;
    int fileProblemLoads_ = 0;
    int unrecorded_ = 0;
    QString unrecordedReason_;
    int untraced_ = 0;
    QString untracedReason_;
    DeviceWatch watch_;
    QTimer eventRead_;               // reads every running loader's events, while any runs
    std::vector<pollfd> eventPipes_; // polled on each read; kept from read to read
    // Before the slots: a load killed as they go still ends, and is counted.
    UnitTally tally_;
    quint64 lastVisit_ = 0;
    std::vector<std::unique_ptr<Runtime>> slots_;
    bool auto_ = false;
    QString pendingScan_;
};

} // namespace tqx::station
