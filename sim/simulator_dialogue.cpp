// The device's side of the load dialogue: waking with its banner, the load command,
// counting firmware lines to the end record, the acknowledgement, and the scripted faults
// (errors, hang-ups, early reboots) that interrupt it.
#include "simulator.h"
#include "simulator_internal.h"

#include <algorithm>
#include <sys/ioctl.h>

namespace sim {

namespace {

// How long the loader is held after the go-ahead when a line rate is emulated.
constexpr std::int64_t kStartHoldNs = 50 * kMs;

const char* const kBanner = "TQX520 boot monitor 3.2\r\n";

bool isEndRecord(const std::string& head, std::uint64_t length) {
    if (head.size() >= 2 && (head[0] == 'S' || head[0] == 's') && head[1] >= '7' &&
        head[1] <= '9') {
        return true;
    }
    return length == 11 && upper(head) == ":00000001FF";
}

} // namespace

void Simulator::wake() {
    event(now(), "wake", opt_.silent ? "silent" : "");
    mode_ = Mode::Monitor;
    wakeAt_ = LineModel::kNever;
    const std::string serial = opt_.serial.empty() ? "" : "S/N " + opt_.serial + "\r\n";
    answer(std::string(kBanner) + serial + "reboot.\r\n", Tag::Reboot, "wake");
}

void Simulator::onLoadCommand() {
    const std::int64_t t = now();
    if (opt_.ignoreLoad || opt_.silent) {
        event(t, "load_command", "ignored");
        return;
    }
    if (opt_.refuseLoad) {
        event(t, "load_command", "refused");
        sendError("7\r\n");
        return;
    }
    if (opt_.rebootAlways || rebootsLeft_ > 0) {
        rebootsLeft_ -= rebootsLeft_ > 0 ? 1 : 0;
        event(t, "load_command", "answered with reboot");
        answer("reboot.\r\n", Tag::Reboot, "before go-ahead");
        return;
    }
    event(t, "load_command");
    mode_ = Mode::Transfer;
    lineHead_.clear();
    lineLength_ = 0;
    prevCr_ = false;
    if (opt_.rate > 0) {
        // A pseudo-terminal takes some 20 KB before its writer blocks, far more than a UART,
        // and our XOFF lands only after a kernel hop. Holding the loader from the go-ahead on
        // makes it fill its own queue and wait; the first XON then lets a bounded burst out.
        model_->holdHost(now() + kStartHoldNs);
    }
    answer("file transfer...\r\n", Tag::GoAhead);
    if (opt_.errorAfter == 0) {
        sendError();
    }
}

void Simulator::sendError(const char* rest) {
    mode_ = Mode::ErrorSent;
    model_->setIdleAccounting(false);
    answer("error ", Tag::ErrorWord);
    answer(rest);
}

void Simulator::endTransfer(std::int64_t t, const char* why) {
    event(t, "transfer_end", why);
    model_->setIdleAccounting(false);
    mode_ = Mode::WaitAck;
    prevBang_ = false;
    answer("reboot.\r\n", Tag::Reboot, why);
}

void Simulator::onLineEnd(std::int64_t t) {
    const std::uint64_t n = ++rec_->firmwareLines;
    if (opt_.errorAfter >= 0 && n == static_cast<std::uint64_t>(opt_.errorAfter)) {
        sendError();
        return;
    }
    if (opt_.hangupAfter >= 0 && n == static_cast<std::uint64_t>(opt_.hangupAfter)) {
        mode_ = Mode::HungUp;
        hangupPending_ = true;
        return;
    }
    if (opt_.rebootAfter > 0 && n == static_cast<std::uint64_t>(opt_.rebootAfter)) {
        endTransfer(t, "restarted early");
        return;
    }
    const bool end = opt_.lines > 0 ? n == static_cast<std::uint64_t>(opt_.lines)
                                    : isEndRecord(lineHead_, lineLength_);
    if (end) {
        endTransfer(t);
    }
}

bool Simulator::consume(unsigned char b, std::int64_t t) {
    switch (mode_) {
    case Mode::Asleep:
        if (opt_.wake == WakeMode::CarriageReturn && b == '\r') {
            wake();
        }
        return false;
    case Mode::Monitor:
        if (b == '\r') {
            if (command_ == "l") {
                onLoadCommand();
            }
            command_.clear();
        } else if (b != '\n' && command_.size() < 64) {
            command_.push_back(static_cast<char>(b));
        }
        return false;
    case Mode::Transfer:
        ++rec_->firmwareBytes;
        rec_->lastFirmwareByteAt = t;
        lastActivity_ = std::max(lastActivity_, t);
        if (b == '\n' && prevCr_) {
            prevCr_ = false;
            return true;
        }
        prevCr_ = b == '\r';
        if (prevCr_) {
            onLineEnd(t);
            lineHead_.clear();
            lineLength_ = 0;
        } else {
            ++lineLength_;
            if (lineHead_.size() < 16) {
                lineHead_.push_back(static_cast<char>(b));
            }
        }
        return true;
    case Mode::WaitAck:
        if (prevCr_ && b == '\n') { // the end record's line feed still belongs to the file
            prevCr_ = false;
            ++rec_->firmwareBytes;
            return false;
        }
        prevCr_ = false;
        if (prevBang_ && b == '\r') {
            rec_->acked = true;
            event(t, "ack");
            mode_ = Mode::Acked;
        }
        prevBang_ = b == '!';
        return false;
    case Mode::Acked:
    case Mode::ErrorSent:
    case Mode::HungUp:
        return false;
    }
    return false;
}

void Simulator::handleIncoming(const unsigned char* data, std::size_t n, std::int64_t t) {
    std::string bytes;
    bytes.reserve(n);
    Record& r = *rec_;
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char b = data[i];
        // The loader's own flow control: it pauses our answers, and is no data.
        if (b == kXoff) {
            loaderStoppedUs_ = true;
            ++r.xoffReceived;
            continue;
        }
        if (b == kXon) {
            loaderStoppedUs_ = false;
            ++r.xonReceived;
            continue;
        }
        if (r.received.size() < opt_.recordLimit) {
            r.received.push_back(static_cast<char>(b));
        } else {
            r.receivedTruncated = true;
        }
        ++r.receivedCount;
        r.tail[0] = r.tail[1];
        r.tail[1] = static_cast<char>(b);
        if (r.errorWrittenAt >= 0) {
            ++r.bytesAfterError;
            r.linesAfterError += b == '\r';
        }
        bytes.push_back(static_cast<char>(b));
    }
    if (!bytes.empty()) {
        r.lastArrival = t;
        if (mode_ == Mode::Transfer) {
            lastActivity_ = t;
        }
        model_->arrive(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), t);
    }
}

void Simulator::onPacketStatus(unsigned char status, std::int64_t t) {
    // A loader flushes its input after opening the port and only then sends its break:
    // a banner written before that flush is lost, so the wake-up follows the flush.
    if (!(status & TIOCPKT_FLUSHREAD) || opt_.wake != WakeMode::Open || rec_->receivedCount > 0) {
        return;
    }
    if (mode_ == Mode::Asleep || mode_ == Mode::Monitor) {
        if (mode_ == Mode::Monitor) {
            event(t, "input_flushed", "waking again");
        }
        mode_ = Mode::Asleep;
        wakeAt_ = t + opt_.wakeDelayMs * kMs;
    }
}

} // namespace sim
