#include "console_front_end.h"

#include "outcome_codes.h"
#include "port_choice.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <cstdio>
#include <unistd.h>

namespace tqx::cli {

namespace {

constexpr int kBarWidth = 24;
constexpr qint64 kRedrawMs = 100;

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

QString minutesSeconds(qint64 ms) {
    const qint64 s = ms / 1000;
    return QStringLiteral("%1:%2").arg(s / 60).arg(s % 60, 2, 10, QLatin1Char('0'));
}

double linesPerSecond(qint64 lines, const QElapsedTimer& since) {
    const qint64 ns = since.isValid() ? since.nsecsElapsed() : 0;
    return ns > 0 ? double(lines) * 1e9 / double(ns) : 0.0;
}

} // namespace

int exitCodeFor(LoadOutcome outcome) {
    return exitCodeForOutcome(outcome);
}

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

ConsoleFrontEnd::ConsoleFrontEnd(bool json, ProgressStyle style) : json_(json), style_(style) {
    loadClock_.start();
}

void ConsoleFrontEnd::loadStarting() {
    loadClock_.restart();
}

void ConsoleFrontEnd::emitJson(const QJsonObject& object) {
    const QByteArray line = QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fflush(stdout);
}

void ConsoleFrontEnd::deviceOutput(const QByteArray& batch) {
    if (json_) {
        emitJson({{"event", "output"}, {"data", QString::fromLatin1(batch)}});
        return;
    }
    // Sharing one terminal with the bar: take the bar away while the device speaks.
    const bool sharedTerminal = barShown_ && ::isatty(STDOUT_FILENO) == 1;
    if (sharedTerminal) {
        clearBar();
    }
    std::fwrite(batch.constData(), 1, size_t(batch.size()), stdout);
    std::fflush(stdout);
    if (sharedTerminal && !batch.endsWith('\n')) {
        std::fputc('\n', stdout);
        std::fflush(stdout);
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

void ConsoleFrontEnd::message(const QString& text) {
    if (json_) {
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

std::optional<QString> ConsoleFrontEnd::choosePort(const QList<PortCandidate>& candidates) {
    clearBar();
    const std::optional<quint16> number = askForPort(candidates);
    if (!number) {
        return std::nullopt;
    }
    return QStringLiteral("COM%1").arg(*number);
}

void ConsoleFrontEnd::loadStateChanged(TLoadState state) {
    if (state == lsSendingFile && !transferClock_.isValid()) {
        transferClock_.start();
    }
    if (json_) {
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
        status_ = haveProgress_ ? QString() : QStringLiteral("sending");
        break;
    case lsReady:
        status_.clear();
        break;
    }
    if (style_ == ProgressStyle::Bar && state != lsReady) {
        drawBar();
    }
}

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
        emitJson({{"event", "stalled"}, {"ms", ms}, {"message", text}});
    }
    writeLine(text);
}

void ConsoleFrontEnd::transferProgress(const TransferProgress& progress) {
    last_ = progress;
    haveProgress_ = true;
    status_.clear();
    const int percent = std::clamp(progress.percent, 0, 100);
    const bool percentChanged = percent != lastPercent_;
    lastPercent_ = percent;

    if (json_ && percentChanged) {
        emitJson({{"event", "progress"},
                  {"percent", percent},
                  {"bytes", progress.bytes},
                  {"lines", progress.lines},
                  {"rate_lines_per_s",
                   qRound(linesPerSecond(progress.lines, transferClock_) * 10) / 10.0},
                  {"elapsed_ms", loadClock_.elapsed()}});
    }
    switch (style_) {
    case ProgressStyle::Bar:
        if (percentChanged || !redrawClock_.isValid() || redrawClock_.elapsed() >= kRedrawMs) {
            drawBar();
        }
        break;
    case ProgressStyle::Lines:
        while (lastDecile_ < percent / 10) {
            ++lastDecile_;
            writeLine(QStringLiteral("Sent %1%: %2 of %3 bytes, %4 lines, %5 lines/s, %6 elapsed")
                          .arg(lastDecile_ * 10)
                          .arg(progress.bytes)
                          .arg(progress.size)
                          .arg(progress.lines)
                          .arg(linesPerSecond(progress.lines, transferClock_), 0, 'f', 0)
                          .arg(minutesSeconds(loadClock_.elapsed())));
        }
        break;
    case ProgressStyle::None:
        break;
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
        const int filled = percent * kBarWidth / 100;
        const qint64 transferMs = transferClock_.isValid() ? transferClock_.elapsed() : 0;
        QString remaining = QStringLiteral("-:--");
        if (last_.bytes > 0 && last_.size > last_.bytes && transferMs > 0) {
            remaining = minutesSeconds(transferMs * (last_.size - last_.bytes) / last_.bytes);
        } else if (last_.size > 0 && last_.bytes >= last_.size) {
            remaining = QStringLiteral("0:00");
        }
        line = QStringLiteral("[%1%2] %3%  %4/%5 bytes  %6 lines/s  %7 elapsed  %8 left")
                   .arg(QString(filled, QLatin1Char('#')),
                        QString(kBarWidth - filled, QLatin1Char('.')))
                   .arg(percent, 3)
                   .arg(last_.bytes)
                   .arg(last_.size)
                   .arg(linesPerSecond(last_.lines, transferClock_), 0, 'f', 0)
                   .arg(elapsed, remaining);
    }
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

void ConsoleFrontEnd::finish(LoadOutcome outcome) {
    if (barShown_) {
        drawBar();
        std::fputc('\n', stderr);
        std::fflush(stderr);
        barShown_ = false;
    }
    if (json_) {
        emitJson({{"event", "result"},
                  {"schema", kJsonSchema},
                  {"outcome", outcomeName(outcome)},
                  {"exit", exitCodeFor(outcome)}});
    }
}

} // namespace tqx::cli
