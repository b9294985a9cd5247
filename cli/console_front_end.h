// The load as a console shows it. Implements the engine's front end and gauge, and turns
// every event into output:
// - plain: device bytes raw on stdout; progress on stderr (a live bar when stderr is a
//   terminal, else one line per 10 percent); messages on stderr; the firmware check's
//   summary on stderr; one closing line on stderr with the outcome in words;
// - --json: one compact JSON object per line on stdout per event, the result always last;
//   messages also on stderr. The events are a contract with other programs (the station):
//   docs/json-events.md describes them, and kJsonSchema versions them.
// Exit codes come from the load's outcome (exitCodeFor).
#pragma once

#include "firmware/firmware_check.h"
#include "firmware/signature_check.h"
#include "load/front_end.h"
#include "load/load_run.h"
#include "tqx_config.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QString>

namespace tqx::cli {

using tqx::kExitUsage;
// The version of the JSON events, given in the result event; raised when a field changes
// meaning or goes away (new fields and events do not raise it).
inline constexpr int kJsonSchema = 1;

int exitCodeFor(LoadOutcome outcome);
const char* outcomeName(LoadOutcome outcome); // the JSON "outcome" text

enum class ProgressStyle { Bar, Lines, None };

class ConsoleFrontEnd : public LoadFrontEnd, public ProgressDisplay {
public:
    ConsoleFrontEnd(bool json, ProgressStyle style);

    // Starts the elapsed-time clock; call when the load begins.
    void loadStarting();
    // A batch of bytes from the device, as received.
    void deviceOutput(const QByteArray& batch);
    // A message that ends a run outside the engine (no port, bad settings file).
    void message(const QString& text);
    // The firmware file's check and signature: the JSON "file" event, or the summary and the
    // signature's line on stderr (not with --quiet); problems always on stderr.
    void firmwareChecked(const QString& path, const FirmwareCheck& check,
                         const SignatureCheck& signature);
    // A file refused on its signature before it was read: the JSON "file" event with
    // "read": false; the refusal itself is told as the run's message.
    void firmwareNotRead(const QString& path, const SignatureCheck& signature);
    // The last word: ends the bar line, says the outcome in one line on stderr (a confirmed
    // load stays silent with --quiet) and in JSON mode prints the result event. `reason`,
    // when given, replaces the outcome's usual words after "Load failed: ", or the whole line
    // of a load stopped on request.
    void finish(LoadOutcome outcome, const QString& reason = {});
    // What the device printed before the go-ahead, for the result event's device_text.
    void setDeviceText(const QString& text) { deviceText_ = text; }
    // The unit's serial and its source as the record keeps them, for the result event's unit.
    void setUnit(const QString& serial, const QString& source) {
        unitSerial_ = serial;
        unitSerialSource_ = source;
    }
    // The load's record: its id, the log it went to, and why it could not be written (empty
    // when it was). Told in the result event; call before finish().
    void recordAppended(const QString& id, const QString& logPath, const QString& problem);

    // LoadFrontEnd
    void showError(const QString& message) override;
    void showException(const QString& message) override;
    std::optional<QString> choosePort(const QList<PortCandidate>& candidates) override;
    ProgressDisplay& progressDisplay() override { return *this; }
    void transferProgress(const TransferProgress& progress) override;
    void loadStateChanged(TLoadState state) override;
    void transferStalled(qint64 ms) override;

    // ProgressDisplay: the transfer hook carries more, so the bare percentage is not needed.
    void setProgress(int) override {}

private:
    void emitJson(const QJsonObject& object);
    void emitProgress(); // the JSON event for last_
    void flushHeldProgress();
    void drawBar();
    void progressLines(const TransferProgress& progress, int percent, bool final);
    qint64 shownBytes(const TransferProgress& progress) const;
    double bytesPerSecond() const; // on the line; < 0 while there is too little to tell
    void clearBar();
    void writeLine(const QString& text); // a whole line on stderr, around the bar

    bool json_;
    ProgressStyle style_;
    bool barShown_ = false;
    QString status_; // what the bar line says before the transfer starts
    QElapsedTimer loadClock_;
    QElapsedTimer transferClock_;
    // The rate (bytes on the line a second) leaves out the transfer's first second, when the
    // first kilobytes vanish into the port's and the driver's buffers at once.
    qint64 rateFromMs_ = -1;
    qint64 rateFromBytes_ = 0;
    qint64 rateNowMs_ = 0;
    QElapsedTimer redrawClock_;
    TransferProgress last_{};
    bool haveProgress_ = false;
    int lastPercent_ = -1;
    int lastDecile_ = 0;
    bool wholeFileShown_ = false; // the progress that reads "size of size" went out
    bool stallTold_ = false;
    std::optional<QJsonObject> record_; // for the result event
    // JSON progress events go out at a bounded rate; one held back goes out before the next
    // state, stalled, error or result event.
    QElapsedTimer progressEventClock_;
    bool progressHeld_ = false;
    qint64 heldProgressMs_ = 0; // elapsed_ms of last_
    QString deviceText_;
    QString unitSerial_;
    QString unitSerialSource_;
};

} // namespace tqx::cli
