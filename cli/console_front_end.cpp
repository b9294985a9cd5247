/*
 * Shows one load on the console: device output or JSON events on stdout, messages and progress on
 * stderr. Each progress call replaces the kept counts, and the bar, the ten-percent lines and the
 * JSON events are all made from those. A line on stderr first takes the bar away and then draws it
 * again, so the two do not mix on one terminal. JSON progress is thinned out, and a count held
 * back is sent ahead of the next state, stall, error or result. loadStarting() sets the zero of
 * the elapsed time, and recordAppended() has to come before finish() for the record to be in the
 * result.
 */
#include "console_front_end.h"

#include "firmware_report.h"
#include "load/outcome_codes.h"
#include "port_choice.h"
#include "settings/loader_settings.h"
#include "standard_output.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <cstdio>
#include <unistd.h>

namespace tqx::cli {

namespace {

constexpr int kBarWidth = 24;
// The bar is redrawn at most ten times a second while the percentage stands still; a new
// percentage is drawn at once.
constexpr qint64 kRedrawMs = 100;
constexpr qint64 kProgressEventMs = 500; // the least time between two JSON progress events

// These names are written into the JSON state events, so changing one changes what readers of the
// output see.
const char* stateName(TLoadState state) {
    switch (state) {
    case lsReady:
        return "lsReady";
    case lsWaitForPrompt:
        return "lsWaitForPrompt";
    case lsWaitForSndAck:
        return "lsWaitForSndAck";
    case lsSendingFile:
        return "lsSendingFile";
    }
    return "unknown";
}

// Whole seconds, rounded down, and minutes that do not roll over into hours: 125000 ms gives
// "2:05" and 3725000 ms gives "62:05".
QString minutesSeconds(qint64 ms) {
    const qint64 s = ms / 1000;
    return QStringLiteral("%1:%2").arg(s / 60).arg(s % 60, 2, 10, QLatin1Char('0'));
}

constexpr qint64 kRateSettleMs = 1000; // left out at the start of the transfer
constexpr qint64 kRateWindowMs = 1000; // the least measured before a rate is shown

// Used by finish() when the load ended without a reason of its own. A value outside the listed
// ones counts as a port failure, as it does in outcomeName().
QString outcomeWords(LoadOutcome outcome) {
    switch (outcome) {
    case LoadOutcome::Confirmed:
        return QStringLiteral("confirmed by the device");
    case LoadOutcome::DeviceError:
        return QStringLiteral("the device answered \"error \"");
    case LoadOutcome::TimedOut:
        return QStringLiteral("the device did not answer in time");
    case LoadOutcome::FileProblem:
        return QStringLiteral("the firmware file could not be sent");
    case LoadOutcome::PortError:
        return QStringLiteral("the serial port failed");
    case LoadOutcome::Interrupted:
        return QStringLiteral("stopped on request");
    }
    return QStringLiteral("the serial port failed");
}

} // namespace

int exitCodeFor(LoadOutcome outcome) {
    return exitCodeForOutcome(outcome);
}

// The words for the "outcome" field of the JSON result, separate from the sentences for people so
// that those can be reworded freely.
const char* outcomeName(LoadOutcome outcome) {
    switch (outcome) {
    case LoadOutcome::Confirmed:
        return "confirmed";
    case LoadOutcome::DeviceError:
        return "device_error";
    case LoadOutcome::TimedOut:
        return "timed_out";
    case LoadOutcome::FileProblem:
        return "file_problem";
    case LoadOutcome::PortError:
        return "port_error";
    case LoadOutcome::Interrupted:
        return "interrupted";
    }
    return "port_error";
}

// The clock runs from the start because lines with an elapsed time can be written before
// loadStarting() is called.
ConsoleFrontEnd::ConsoleFrontEnd(bool json, ProgressStyle style) : json_(json), style_(style) {
    loadClock_.start();
}

// Only this clock is set back. The last percentage, the base of the rate and the stall flag are
// kept, so an object serves one load.
void ConsoleFrontEnd::loadStarting() {
    loadClock_.restart();
}

// Compact JSON has no line breaks of its own and escapes those inside strings, so the break added
// here makes one event exactly one line.
void ConsoleFrontEnd::emitJson(const QJsonObject& object) {
    StandardOutput::write(QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n');
}

void ConsoleFrontEnd::deviceOutput(const QByteArray& batch) {
    if (json_) {
        // Latin-1 maps each byte to the character with the same number, 0xE9 to U+00E9 for
        // instance, so a reader can get the device's bytes back. Decoding as UTF-8 would replace
        // the bytes that do not fit.
        emitJson({{"event", "output"}, {"data", QString::fromLatin1(batch)}});
        return;
    }
    // Sharing one terminal with the bar: take the bar away while the device speaks.
    const bool sharedTerminal = barShown_ && ::isatty(STDOUT_FILENO) == 1;
    if (sharedTerminal) {
        clearBar();
    }
    StandardOutput::write(batch);
    // The bar starts with a carriage return and would overwrite an unfinished line. The extra line
    // break goes out only while both share a terminal; output sent to a file or pipe gets the
    // device's bytes unchanged.
    if (sharedTerminal && !batch.endsWith('\n')) {
        StandardOutput::write("\n");
    }
    if (sharedTerminal) {
        drawBar();
    }
}

void ConsoleFrontEnd::writeLine(const QString& text) {
    const bool hadBar = barShown_;
    clearBar();
    std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
    std::fflush(stderr);
    if (hadBar) {
        drawBar();
    }
}

// With JSON the text goes out twice, as an event on stdout and as a line on stderr.
void ConsoleFrontEnd::message(const QString& text) {
    if (json_) {
        flushHeldProgress();
        emitJson({{"event", "error"}, {"message", text}});
    }
    writeLine(text);
}

void ConsoleFrontEnd::showError(const QString& text) {
    message(text);
}

void ConsoleFrontEnd::showException(const QString& text) {
    message(text);
}

// The bar is removed so that the question has a line to itself. An empty answer is passed on as
// such; a chosen number 7 becomes "COM7", the form that the keys of the [Ports] section have.
std::optional<QString> ConsoleFrontEnd::choosePort(const QList<PortCandidate>& candidates) {
    clearBar();
    const std::optional<quint16> number = askForPort(candidates);
    if (!number) {
        return std::nullopt;
    }
    return QStringLiteral("COM%1").arg(*number);
}

void ConsoleFrontEnd::loadStateChanged(TLoadState state) {
    // Started at the first entry into the sending state and left running if that state comes
    // again, so the rate has one time base for the whole load.
    if (state == lsSendingFile && !transferClock_.isValid()) {
        transferClock_.start();
    }
    if (json_) {
        flushHeldProgress();
        emitJson({{"event", "state"}, {"state", stateName(state)}});
    }
    switch (state) {
    case lsWaitForPrompt:
        status_ = QStringLiteral("waiting for the device to answer");
        break;
    case lsWaitForSndAck:
        status_ = QStringLiteral("waiting for the device's go-ahead");
        break;
    case lsSendingFile:
        // status_ is what the bar shows until the first counts arrive; after that drawBar() shows
        // the counts and has no use for the text.
        status_ = haveProgress_ ? QString() : QStringLiteral("sending");
        break;
    case lsReady:
        status_.clear();
        break;
    }
    // The ready state draws nothing, so no bar appears for a load that is not under way.
    if (style_ == ProgressStyle::Bar && state != lsReady) {
        drawBar();
    }
}

qint64 ConsoleFrontEnd::shownBytes(const TransferProgress& progress) const {
    if (progress.fileBytes > 0) {
        return progress.fileBytes;
    }
    // From a transmission that does not count the file's bytes: the gauge's count, which is
    // the same for CR LF line ends.
    return std::min(progress.counted, progress.size);
}

// Gives -1 while there is no rate to show, and callers test for a negative value. With 5000 bytes
// at 1000 ms and 15000 at 3000 ms the port took 10000 bytes in 2 s, or 5000 a second; at 38400
// bit/s that is cut to 3840. The time is that of the last progress call and not of the redraw, so
// the rate does not sink between two calls.
double ConsoleFrontEnd::bytesPerSecond() const {
    if (rateFromMs_ < 0 || rateNowMs_ - rateFromMs_ < kRateWindowMs) {
        return -1;
    }
    const double taken =
        double(last_.bytes - rateFromBytes_) * 1000.0 / double(rateNowMs_ - rateFromMs_);
    // What the port has taken runs ahead of the line by whatever the port, the driver and the
    // device hold (a pseudo-terminal takes tens of kilobytes). No more than the line can carry
    // has left: 10 bits a byte.
    return BaudRate > 0 ? std::min(taken, double(BaudRate) / 10.0) : taken;
}

// Told once per load: progress in between does not set the flag back, and a second stall stays
// silent. Which sentence is used depends on whether the file is already out and just the device's
// final answer is missing.
void ConsoleFrontEnd::transferStalled(qint64 ms) {
    if (stallTold_) {
        return;
    }
    stallTold_ = true;
    const QString text =
        (AwaitingFinalAnswer()
             ? QStringLiteral("The file has been sent and the device has said nothing for %1 s.")
             : QStringLiteral("The device has taken no data for %1 s: it is holding the "
                              "transfer."))
            .arg(ms / 1000) +
        QStringLiteral(" Waiting on; Ctrl-C stops the load.");
    if (json_) {
        flushHeldProgress();
        emitJson({{"event", "stalled"}, {"ms", ms}, {"message", text}});
    }
    writeLine(text);
}

void ConsoleFrontEnd::transferProgress(const TransferProgress& progress) {
    last_ = progress;
    haveProgress_ = true;
    status_.clear();
    rateNowMs_ = transferClock_.isValid() ? transferClock_.elapsed() : 0;
    // The first second is left out because the buffers on the way fill up faster than the line
    // sends. Counting starts with the first progress call after it; before the sending state the
    // time stays 0 and no base is set.
    if (rateFromMs_ < 0 && rateNowMs_ >= kRateSettleMs) {
        rateFromMs_ = rateNowMs_;
        rateFromBytes_ = progress.bytes;
    }
    const int percent = std::clamp(progress.percent, 0, 100);
    const bool percentChanged = percent != lastPercent_;
    lastPercent_ = percent;

    // The line that read the file's last byte is always shown: 100% reads "size of size".
    const bool wholeFile = progress.size > 0 && shownBytes(progress) >= progress.size;
    // True for one call only, the first that reaches the file's size, and it gets past the time
    // limits below. An empty file never counts as whole.
    const bool final = wholeFile && !wholeFileShown_;
    wholeFileShown_ = wholeFileShown_ || wholeFile;

    if (json_ && (percentChanged || final)) {
        // A station follows dozens of loads at once: a few events a second each is plenty.
        // One held back goes out before the next state, stalled, error or result event, so
        // the last count is never lost.
        heldProgressMs_ = loadClock_.elapsed();
        const bool due =
            !progressEventClock_.isValid() || progressEventClock_.elapsed() >= kProgressEventMs;
        // With a new percentage every 200 ms, the event at 0 ms goes out, those at 200 and 400 ms
        // are held, and the one at 600 ms goes out because 500 ms have passed. Held events do not
        // queue up: there is one flag, and the counts are read from last_ when it is sent.
        progressHeld_ = !(due || final);
        if (!progressHeld_) {
            emitProgress();
        }
    }
    switch (style_) {
    case ProgressStyle::Bar:
        if (percentChanged || final || !redrawClock_.isValid() ||
            redrawClock_.elapsed() >= kRedrawMs) {
            drawBar();
        }
        break;
    case ProgressStyle::Lines:
        progressLines(progress, percent, wholeFile);
        break;
    case ProgressStyle::None:
        break;
    }
}

// The flag is cleared and the pause starts anew here, so an event sent early by
// flushHeldProgress() also counts towards the spacing. An unknown rate is written as null, which
// cannot be mistaken for a rate of 0.
void ConsoleFrontEnd::emitProgress() {
    progressHeld_ = false;
    progressEventClock_.start();
    const double rate = bytesPerSecond();
    emitJson({{"event", "progress"},
              {"percent", std::clamp(last_.percent, 0, 100)},
              {"bytes", last_.bytes},
              {"file_bytes", shownBytes(last_)},
              {"size", last_.size},
              {"lines", last_.lines},
              {"rate_bytes_per_s", rate < 0 ? QJsonValue() : QJsonValue(qRound(rate))},
              {"elapsed_ms", heldProgressMs_}});
}

void ConsoleFrontEnd::flushHeldProgress() {
    if (progressHeld_) {
        emitProgress();
    }
}

// One line per 10 percent; the 100% line waits for the file's last byte (the gauge rounds up
// to 100 a little before it), or for the end of the transfer.
void ConsoleFrontEnd::progressLines(const TransferProgress& progress, int percent, bool final) {
    const double rate = bytesPerSecond();
    // A jump in the percentage is caught up line by line: after the 10% line, a step to 43 writes
    // the lines for 20, 30 and 40, all with the current byte count. The condition on 9 is what
    // holds back the 100% line.
    while (lastDecile_ < percent / 10 && (lastDecile_ < 9 || final)) {
        ++lastDecile_;
        writeLine(QStringLiteral("Sent %1%: %2 of %3 bytes, %4 lines, %5 bytes/s, %6 elapsed")
                      .arg(lastDecile_ * 10)
                      .arg(shownBytes(progress))
                      .arg(progress.size)
                      .arg(progress.lines)
                      .arg(rate < 0 ? QStringLiteral("-") : QString::number(rate, 'f', 0))
                      .arg(minutesSeconds(loadClock_.elapsed())));
    }
}

void ConsoleFrontEnd::drawBar() {
    if (style_ != ProgressStyle::Bar) {
        return;
    }
    redrawClock_.start();
    QString line;
    const QString elapsed = minutesSeconds(loadClock_.elapsed());
    if (!haveProgress_) {
        line = QStringLiteral("%1  %2").arg(elapsed, status_);
    } else {
        const int percent = std::clamp(last_.percent, 0, 100);
        // Rounded down, so that the bar is full at 100 only: 50 percent fills 12 of the 24 places
        // and 99 percent fills 23.
        const int filled = percent * kBarWidth / 100;
        const qint64 done = shownBytes(last_);
        const double rate = bytesPerSecond();
        QString remaining = QStringLiteral("-:--");
        // Tested before the rate, since a small file can be through before a rate is known, and a
        // count past the size would give a negative time.
        if (last_.size > 0 && done >= last_.size) {
            remaining = QStringLiteral("0:00");
        } else if (rate > 0) {
            // Bytes left divided by the rate, in milliseconds: 7200 bytes at 3600 a second give
            // 2000 ms, shown as "0:02".
            remaining = minutesSeconds(qint64(double(last_.size - done) * 1000.0 / rate));
        }
        line = QStringLiteral("[%1%2] %3%  %4/%5 bytes  %6 B/s  %7 elapsed  %8 left")
                   .arg(QString(filled, QLatin1Char('#')),
                        QString(kBarWidth - filled, QLatin1Char('.')))
                   .arg(percent, 3)
                   .arg(done)
                   .arg(last_.size)
                   .arg(rate < 0 ? QStringLiteral("-") : QString::number(rate, 'f', 0))
                   .arg(elapsed, remaining);
    }
    // Goes back to the start of the line, writes, and erases what a longer earlier text left
    // behind it. Without a line break the cursor stays on the bar's line, which is why other
    // output has to go through clearBar() first.
    std::fprintf(stderr, "\r%s\033[K", line.toLocal8Bit().constData());
    std::fflush(stderr);
    barShown_ = true;
}

void ConsoleFrontEnd::clearBar() {
    if (barShown_) {
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
        barShown_ = false;
    }
}

void ConsoleFrontEnd::firmwareChecked(const QString& path, const FirmwareCheck& check,
                                      const SignatureCheck& signature) {
    if (json_) {
        emitJson(fileEvent(path, check, signature));
    } else if (style_ != ProgressStyle::None) {
        writeLine(summaryLine(path, check));
        // A refusal is told as the run's message instead.
        if (const auto line = signatureLine(path, signature); line && !signature.refused()) {
            writeLine(*line);
        }
    }
    // Problems are written in every mode, also with JSON and with progress turned off.
    for (const QString& line : problemLines(check)) {
        writeLine(line);
    }
}

void ConsoleFrontEnd::firmwareNotRead(const QString& path, const SignatureCheck& signature) {
    if (json_) {
        emitJson(unreadFileEvent(path, signature));
    }
}

// The order matters: the lines or bar are brought to their end first, then the closing sentence is
// written, then the JSON result as the last event.
void ConsoleFrontEnd::finish(LoadOutcome outcome, const QString& reason) {
    if (style_ == ProgressStyle::Lines && haveProgress_) {
        // Passing true lets the 100% line out if the gauge had reached 100 before the count
        // reached the size. A load that stopped at 47 percent gets no line beyond 40.
        progressLines(last_, std::clamp(last_.percent, 0, 100), true);
    }
    // The bar is drawn a last time and closed with a line break so that it stays on the screen.
    // Clearing the flag keeps writeLine() below from wiping it.
    if (barShown_) {
        drawBar();
        std::fputc('\n', stderr);
        std::fflush(stderr);
        barShown_ = false;
    }
    const QString after = minutesSeconds(loadClock_.elapsed());
    // Success is passed over in silence when progress is off and JSON is not asked for; the other
    // outcomes are told in every mode.
    if (outcome == LoadOutcome::Confirmed) {
        if (json_ || style_ != ProgressStyle::None) {
            writeLine(QStringLiteral("Load confirmed by the device after %1").arg(after));
        }
    } else if (outcome == LoadOutcome::Interrupted) {
        writeLine(reason.isEmpty() ? QStringLiteral("Load stopped on request after %1").arg(after)
                                   : reason);
    } else {
        writeLine(QStringLiteral("Load failed: %1 (after %2)")
                      .arg(reason.isEmpty() ? outcomeWords(outcome) : reason, after));
    }
    if (json_) {
        flushHeldProgress();
        QJsonObject result{{"event", "result"},
                           {"schema", kJsonSchema},
                           {"outcome", outcomeName(outcome)},
                           {"exit", exitCodeFor(outcome)},
                           {"device_text", deviceText_}};
        // Keeps the keys in the result with null as their value when there is no serial, so
        // readers need not tell a missing key from an empty one.
        const auto textOrNull = [](const QString& text) {
            return text.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(text);
        };
        result.insert(QLatin1String("unit"),
                      QJsonObject{{"serial", textOrNull(unitSerial_)},
                                  {"serial_source", textOrNull(unitSerialSource_)}});
        // The key is left out altogether when no record was reported before this call.
        if (record_) {
            result.insert(QLatin1String("record"), *record_);
        }
        emitJson(result);
    }
}

// Writes nothing itself; the details wait here for finish(). An empty problem means that the
// record was written, and the event then has "written" true and "problem" null.
void ConsoleFrontEnd::recordAppended(const QString& id, const QString& logPath,
                                     const QString& problem) {
    record_ = QJsonObject{{"id", id},
                          {"log", logPath},
                          {"written", problem.isEmpty()},
                          {"problem", problem.isEmpty() ? QJsonValue() : QJsonValue(problem)}};
}

} // namespace tqx::cli
