// The simulator's frame: construction, the run over sessions, one session's wait loop
// and the outcome each session ends with.
#include "simulator.h"

#include "simulator_internal.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <random>
#include <sys/signalfd.h>
#include <unistd.h>

namespace sim {

namespace {

// Line events closer together than this are handled in one wake-up.
constexpr std::int64_t kLineGrainNs = 1 * kMs;

} // namespace

Simulator::Simulator(const Options& options) : opt_(options) {
    // start_ must be zero for the first now() call, because now() subtracts it. That call then
    // gives the raw steady-clock reading, which becomes the origin: later times are nanoseconds
    // since construction.
    start_ = 0;
    start_ = now();
    if (opt_.timeoutS < 0) {
        opt_.timeoutS = opt_.sessions == 0 ? 0 : 120;
    }
    // The deadline counts from construction and so bounds the whole run, not a single session. 1.5
    // s becomes 1500000000; with 0 the deadline stays at kNever.
    if (opt_.timeoutS > 0) {
        deadline_ = static_cast<std::int64_t>(opt_.timeoutS * 1e9);
    }
    noiseState_ = opt_.seedGiven ? opt_.seed : std::random_device{}();

    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    // Turns the three signals into readable data, so the wait in serveSession() notices them along
    // with terminal traffic. A failed call leaves a negative descriptor, which run() reports.
    signalFd_ = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
}

Simulator::~Simulator() {
    closePty();
    if (signalFd_ >= 0) {
        ::close(signalFd_);
    }
}

std::int64_t Simulator::now() const {
    using namespace std::chrono;
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count() - start_;
}

void Simulator::event(std::int64_t t, std::string name, std::string detail) {
    if (rec_ != nullptr) {
        // Byte times come from the moment a read began; keep the log in step order anyway.
        if (!rec_->events.empty()) {
            // With the last entry at 900, an event timed 850 is logged as 900.
            t = std::max(t, rec_->events.back().t);
        }
        rec_->events.push_back({t, std::move(name), std::move(detail)});
    }
}

// Must run before anything touches rec_ or model_ in a session. leftHostStopped_ and noiseState_
// are left alone, since they carry over from the session before.
void Simulator::resetSession(Record& rec) {
    rec_ = &rec;
    rec.device = device_;
    mode_ = Mode::Asleep;
    wakeAt_ = LineModel::kNever;
    command_.clear();
    lineHead_.clear();
    lineLength_ = 0;
    prevCr_ = false;
    prevBang_ = false;
    // Refilled here, so the configured number of early reboots applies to each session anew.
    rebootsLeft_ = opt_.rebootFirst;
    hangupPending_ = false;
    lastActivity_ = 0;
    out_.clear();
    flowOut_.clear();
    loaderStoppedUs_ = false;
    writeBlocked_ = false;
    splitAt_ = 0;

    LineModel::Config c;
    // A rate of 9600 gives 10000000000 / 9600 = 1041666 ns per byte. The LL constant keeps the
    // product out of 32-bit range trouble, and the test keeps rate 0 from dividing by zero.
    c.byteNs = opt_.rate > 0 ? 10 * 1000000000LL / opt_.rate : 0;
    c.fifo = static_cast<std::size_t>(opt_.fifo);
    c.xoffAt = static_cast<std::size_t>(opt_.xoffAt);
    c.xonAt = static_cast<std::size_t>(opt_.xonAt);
    c.txq = static_cast<std::size_t>(opt_.txq);
    c.pauseNs = opt_.flashPauseMs * kMs;
    c.every = static_cast<std::uint64_t>(opt_.every);
    c.noXon = opt_.noXon;
    // Both callbacks capture this and write through rec_, so the model may be driven only while a
    // session's record is set.
    model_ = std::make_unique<LineModel>(
        c, [this](unsigned char b, std::int64_t t) { return consume(b, t); },
        [this](unsigned char ch) { sendFlow(ch); });
}

// Each turn of the loop first does what is due, then sleeps until the nearest deadline, then reads
// what arrived. Leaving the loop leads to the shared tail that copies the model's figures into the
// record; only a failed wait for the open skips it.
Simulator::End Simulator::serveSession(Record& rec) {
    resetSession(rec);
    End why = End::Closed;
    if (!waitForOpen(why)) {
        return why;
    }
    rec.opened = true;
    event(now(), "opened");
    if (leftHostStopped_) {
        // A previous session ended with the loader held by our XOFF; start it afresh.
        const char xon = static_cast<char>(kXon);
        [[maybe_unused]] const ssize_t n = ::write(master_, &xon, 1);
        leftHostStopped_ = false;
    }
    // In the carriage-return mode wakeAt_ stays at kNever, and consume() does the waking instead.
    if (opt_.wake == WakeMode::Open) {
        wakeAt_ = now() + opt_.wakeDelayMs * kMs;
    }

    for (;;) {
        std::int64_t t = now();
        if (wakeAt_ <= t) {
            wake();
        }
        // Runs before the idle test because bytes delivered to consume() can move lastActivity_,
        // end the transfer or ask for a hang-up.
        model_->advance(t);
        // Bytes still queued in the model mean the line is not idle yet. With idleMs 500 and the
        // last activity at 2.0 s, the transfer ends at 2.5 s.
        if (mode_ == Mode::Transfer && opt_.idleMs > 0 && model_->empty() &&
            t >= lastActivity_ + opt_.idleMs * kMs) {
            endTransfer(t);
        }
        // Comes before the hang-up test, since finishing the go-ahead can itself set
        // hangupPending_.
        writeOutput(t);
        if (hangupPending_) {
            why = End::HungUp;
            break;
        }
        if (t >= deadline_) {
            why = End::Timeout;
            break;
        }

        std::int64_t next = std::min(deadline_, wakeAt_);
        if (const std::int64_t m = model_->nextEvent(); m != LineModel::kNever) {
            // An event due sooner than the grain is put off to t + 1 ms. At a rate of 115200 a
            // byte takes 86805 ns, so one wake-up handles about eleven bytes.
            next = std::min(next, std::max(m, t + kLineGrainNs));
        }
        // While the loader holds our answers, splitAt_ may already have passed; counting it then
        // would make the wait zero and the loop spin.
        if (!out_.empty() && !loaderStoppedUs_ && opt_.splitMs > 0) {
            next = std::min(next, splitAt_);
        }
        if (mode_ == Mode::Transfer && opt_.idleMs > 0 && model_->empty()) {
            next = std::min(next, lastActivity_ + opt_.idleMs * kMs);
        }
        // A deadline already passed gives a zero wait, not a negative one. 1500000000 splits into
        // 1 s and 500000000 ns.
        const std::int64_t wait = std::max<std::int64_t>(0, next - t);
        const timespec ts{static_cast<time_t>(wait / 1000000000),
                          static_cast<long>(wait % 1000000000)};
        // POLLOUT is asked for only after a write was refused; a writable terminal would otherwise
        // end every wait at once.
        pollfd fds[3] = {{master_, static_cast<short>(POLLIN | (writeBlocked_ ? POLLOUT : 0)), 0},
                         {signalFd_, POLLIN, 0},
                         {watchFd_, POLLIN, 0}};
        if (ppoll(fds, watchFd_ >= 0 ? 3 : 2, &ts, nullptr) < 0 && errno != EINTR) {
            break;
        }
        t = now();
        // A signal is looked at before the terminal, so it ends the session even when data is
        // waiting.
        if (fds[1].revents & POLLIN) {
            signalfd_siginfo info{};
            if (::read(signalFd_, &info, sizeof info) == sizeof info) {
                caughtSignal_ = static_cast<int>(info.ssi_signo);
                why = End::Interrupted;
                break;
            }
        }
        if (fds[0].revents & POLLOUT) {
            writeBlocked_ = false;
        }
        // Notifications first: a close is queued before the master reports the hang-up.
        readWatch();
        bool gone = false;
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            gone = !readAll(t);
            if (gone) {
                // The close may have been queued after the first look, so the notifications are
                // read once more before they are judged.
                readWatch();
            }
        }
        const bool closed = takeWatchEvents();
        if (closed || gone) {
            if (!gone) {
                readAll(t); // what the loader wrote just before it closed
            } else if (!closed) {
                openCount_ = 0; // a close we were not told of: the device is free anyway
            }
            why = End::Closed;
            break;
        }
    }

    const std::int64_t t = now();
    // The flush can still reach consume() and change mode_ or the acknowledgement, so it has to
    // precede outcomeOf().
    if (why == End::Closed) {
        // What the loader wrote before closing is still the device's to take.
        model_->flush(t);
        event(t, "closed");
    }
    if (why == End::HungUp) {
        event(t, "hangup");
        // run() opens a new terminal for the next session when it finds master_ negative.
        closePty();
    }
    rec.maxFifo = model_->maxFifo();
    rec.maxLine = model_->maxLineQueue();
    rec.xoffFifo = model_->xoffFifo();
    rec.xoffTxq = model_->xoffTxq();
    rec.idleNs = model_->idleNs();
    leftHostStopped_ = model_->hostStopped();
    out_.clear();
    flowOut_.clear();
    return why;
}

// Reads rec_ and mode_, so it is valid only between the end of a session and the clearing of rec_.
// For a closed port the order decides: a written error outranks an acknowledgement, and both
// outrank the mode reached.
std::string Simulator::outcomeOf(End end) const {
    switch (end) {
    case End::HungUp:
        return "hangup";
    case End::Timeout:
        return rec_->opened ? "timeout" : "no_open";
    case End::Interrupted:
        return "interrupted";
    case End::Closed:
        break;
    }
    if (rec_->errorWrittenAt >= 0) {
        return "error";
    }
    if (rec_->acked) {
        return "acknowledged";
    }
    if (mode_ == Mode::WaitAck) {
        return "no_ack";
    }
    if (mode_ == Mode::Transfer || mode_ == Mode::ErrorSent) {
        return "closed_during_transfer";
    }
    return "closed_before_transfer";
}

int Simulator::run() {
    if (signalFd_ < 0) {
        std::fprintf(stderr, "tqx520-sim: cannot watch signals: %s\n", std::strerror(errno));
        return 1;
    }
    std::string error;
    if (!openPty(error)) {
        std::fprintf(stderr, "tqx520-sim: %s\n", error.c_str());
        return 1;
    }
    // The outcome the options call for. Faults not tested here, such as a limited number of early
    // reboots, still expect the loader to get through to an acknowledgement.
    const std::string scripted = opt_.errorAfter >= 0 || opt_.refuseLoad ? "error"
                                 : opt_.hangupAfter >= 0                 ? "hangup"
                                 : (opt_.silent || opt_.ignoreLoad || opt_.rebootAlways)
                                     ? "closed_before_transfer"
                                     : "acknowledged";
    int status = 0;
    for (long served = 0; opt_.sessions == 0 || served < opt_.sessions; ++served) {
        if (master_ < 0 && !openPty(error)) {
            std::fprintf(stderr, "tqx520-sim: %s\n", error.c_str());
            status = 1;
            break;
        }
        auto rec = std::make_unique<Record>();
        const End end = serveSession(*rec);
        rec->outcome = outcomeOf(end);
        // A stop while waiting for the next open is no session of its own.
        const bool keep = rec->opened || sessions_.empty();
        // Copied because rec may be moved away before the comparison below.
        const std::string outcome = rec->outcome;
        if (keep) {
            sessions_.push_back(std::move(rec));
        }
        // A record that was not kept is freed at the end of this turn, and rec_ would be left
        // dangling.
        rec_ = nullptr;
        if (end == End::Interrupted) {
            interrupted_ = true;
            // SIGINT, number 2, gives 130.
            status = 128 + caughtSignal_;
            break;
        }
        if (end == End::Timeout) {
            timedOut_ = true;
            status = 2;
            break;
        }
        // One mismatch marks the run as failed, but the remaining sessions are still served.
        if (outcome != scripted) {
            status = 1;
        }
    }
    // Reached from every exit of the loop, so an interrupted or timed-out run is reported too. A
    // failed write only replaces status 0; 2 or 130 stays.
    if (!opt_.reportPath.empty() && !writeReport(error)) {
        std::fprintf(stderr, "tqx520-sim: %s\n", error.c_str());
        if (status == 0) {
            status = 1;
        }
    }
    closePty();
    return status;
}

} // namespace sim
