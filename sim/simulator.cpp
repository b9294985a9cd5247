#include "simulator.h"

#include "json_out.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <random>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace sim {

namespace {

constexpr std::int64_t kMs = 1000000;
constexpr unsigned char kXon = 0x11;
constexpr unsigned char kXoff = 0x13;
// How often the simulator looks whether the loader has opened the port: a pty master
// reports POLLHUP continuously while no slave is open, so it cannot simply be polled.
constexpr std::int64_t kOpenPollNs = 10 * kMs;
// Line events closer together than this are handled in one wake-up.
constexpr std::int64_t kLineGrainNs = 1 * kMs;
// How long the loader is held after the go-ahead when a line rate is emulated.
constexpr std::int64_t kStartHoldNs = 50 * kMs;

const char* const kBanner = "TQX520 boot monitor 3.2\r\n";

std::string upper(std::string s) {
    for (char& c : s) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return s;
}

bool isEndRecord(const std::string& head, std::uint64_t length) {
    if (head.size() >= 2 && (head[0] == 'S' || head[0] == 's') && head[1] >= '7' &&
        head[1] <= '9') {
        return true;
    }
    return length == 11 && upper(head) == ":00000001FF";
}

} // namespace

struct Simulator::Record {
    std::string device;
    bool opened = false;
    std::string received;
    bool receivedTruncated = false;
    std::uint64_t receivedCount = 0;
    std::string sent;
    bool sentTruncated = false;
    std::uint64_t firmwareLines = 0;
    std::uint64_t firmwareBytes = 0;
    std::vector<Event> events;
    bool acked = false;
    char tail[2] = {0, 0};
    std::uint64_t linesAfterError = 0;
    std::uint64_t bytesAfterError = 0;
    std::int64_t errorWrittenAt = -1;
    std::int64_t lastArrival = -1;
    std::int64_t goAheadWrittenAt = -1;
    std::int64_t lastFirmwareByteAt = -1;
    std::uint64_t xoffReceived = 0;
    std::uint64_t xonReceived = 0;
    std::uint64_t xoffSent = 0;
    std::uint64_t xonSent = 0;
    std::size_t maxFifo = 0;
    std::size_t maxLine = 0;
    std::uint64_t xoffFifo = 0;
    std::uint64_t xoffTxq = 0;
    std::int64_t idleNs = 0;
    std::string outcome;
};

Simulator::Simulator(const Options& options) : opt_(options) {
    start_ = 0;
    start_ = now();
    if (opt_.timeoutS < 0) {
        opt_.timeoutS = opt_.sessions == 0 ? 0 : 120;
    }
    if (opt_.timeoutS > 0) {
        deadline_ = static_cast<std::int64_t>(opt_.timeoutS * 1e9);
    }
    noiseState_ = opt_.seedGiven ? opt_.seed : std::random_device{}();

    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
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

bool Simulator::openPty(std::string& error) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
        error = std::string("cannot create a pseudo-terminal: ") + std::strerror(errno);
        return false;
    }
    char name[128];
    if (ptsname_r(master_, name, sizeof name) != 0) {
        error = std::string("cannot name the pseudo-terminal: ") + std::strerror(errno);
        return false;
    }
    device_ = name;
    termios tio{};
    if (tcgetattr(master_, &tio) == 0) {
        cfmakeraw(&tio);
        tcsetattr(master_, TCSANOW, &tio);
    }
    // Make the slave raw before anyone opens it, so that the banner written the moment
    // the loader opens the port is neither echoed back nor translated.
    const int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave >= 0) {
        if (tcgetattr(slave, &tio) == 0) {
            cfmakeraw(&tio);
            tcsetattr(slave, TCSANOW, &tio);
        }
        ::close(slave);
    }
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    // Packet mode: every read starts with a status byte, which tells of the loader's flushes.
    int on = 1;
    ioctl(master_, TIOCPKT, &on);
    // Opens and closes are queued here even when the loader closes and reopens the port
    // faster than we read; without it we fall back to watching the master's hang-up.
    watch_.clear();
    openCount_ = 0;
    watchFd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watchFd_ >= 0 && inotify_add_watch(watchFd_, name, IN_OPEN | IN_CLOSE) < 0) {
        ::close(watchFd_);
        watchFd_ = -1;
    }

    if (!opt_.link.empty()) {
        struct stat st {};
        if (lstat(opt_.link.c_str(), &st) == 0) {
            if (!S_ISLNK(st.st_mode)) {
                error = opt_.link + " exists and is not a symbolic link; choose another --link";
                return false;
            }
            ::unlink(opt_.link.c_str());
        }
        if (symlink(name, opt_.link.c_str()) != 0) {
            error = "cannot make the link " + opt_.link + ": " + std::strerror(errno);
            return false;
        }
    }
    std::printf("%s\n", name);
    std::fflush(stdout);
    return true;
}

void Simulator::closePty() {
    if (watchFd_ >= 0) {
        ::close(watchFd_);
        watchFd_ = -1;
    }
    if (master_ >= 0) {
        ::close(master_);
        master_ = -1;
    }
    if (!opt_.link.empty()) {
        char target[256];
        const ssize_t n = readlink(opt_.link.c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, static_cast<size_t>(n)) == device_) {
            ::unlink(opt_.link.c_str());
        }
    }
}

void Simulator::event(std::int64_t t, std::string name, std::string detail) {
    if (rec_ != nullptr) {
        // Byte times come from the moment a read began; keep the log in step order anyway.
        if (!rec_->events.empty()) {
            t = std::max(t, rec_->events.back().t);
        }
        rec_->events.push_back({t, std::move(name), std::move(detail)});
    }
}

void Simulator::readWatch() {
    if (watchFd_ < 0) {
        return;
    }
    alignas(inotify_event) char buf[4096];
    for (;;) {
        const ssize_t n = ::read(watchFd_, buf, sizeof buf);
        if (n <= 0) {
            return;
        }
        for (const char* p = buf; p < buf + n;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(p);
            if (ev->mask & IN_OPEN) {
                watch_.push_back(true);
            }
            if (ev->mask & IN_CLOSE) {
                watch_.push_back(false);
            }
            p += sizeof(inotify_event) + ev->len;
        }
    }
}

bool Simulator::takeWatchEvents() {
    while (!watch_.empty()) {
        const bool opened = watch_.front();
        watch_.pop_front();
        openCount_ = std::max(0, openCount_ + (opened ? 1 : -1));
        if (openCount_ == 0) {
            return true;
        }
    }
    return false;
}

bool Simulator::waitForOpen(End& why) {
    for (;;) {
        if (watchFd_ >= 0) {
            readWatch();
            while (!watch_.empty() && openCount_ == 0) {
                takeWatchEvents();
            }
            if (openCount_ > 0) {
                return true;
            }
        } else {
            pollfd m{master_, POLLIN, 0};
            if (poll(&m, 1, 0) >= 0 && !(m.revents & POLLHUP)) {
                return true;
            }
        }
        const std::int64_t t = now();
        if (t >= deadline_) {
            why = End::Timeout;
            return false;
        }
        // With notifications there is nothing to look at until one comes.
        const std::int64_t wait =
            watchFd_ >= 0 ? deadline_ - t : std::min(kOpenPollNs, deadline_ - t);
        const timespec ts{static_cast<time_t>(wait / 1000000000),
                          static_cast<long>(wait % 1000000000)};
        pollfd fds[2] = {{signalFd_, POLLIN, 0}, {watchFd_, POLLIN, 0}};
        if (ppoll(fds, watchFd_ >= 0 ? 2 : 1, &ts, nullptr) > 0 && (fds[0].revents & POLLIN)) {
            signalfd_siginfo info{};
            if (::read(signalFd_, &info, sizeof info) == sizeof info) {
                caughtSignal_ = static_cast<int>(info.ssi_signo);
                why = End::Interrupted;
                return false;
            }
        }
    }
}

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
    rebootsLeft_ = opt_.rebootFirst;
    hangupPending_ = false;
    lastActivity_ = 0;
    out_.clear();
    flowOut_.clear();
    loaderStoppedUs_ = false;
    writeBlocked_ = false;
    splitAt_ = 0;

    LineModel::Config c;
    c.byteNs = opt_.rate > 0 ? 10 * 1000000000LL / opt_.rate : 0;
    c.fifo = static_cast<std::size_t>(opt_.fifo);
    c.xoffAt = static_cast<std::size_t>(opt_.xoffAt);
    c.xonAt = static_cast<std::size_t>(opt_.xonAt);
    c.txq = static_cast<std::size_t>(opt_.txq);
    c.pauseNs = opt_.flashPauseMs * kMs;
    c.every = static_cast<std::uint64_t>(opt_.every);
    c.noXon = opt_.noXon;
    model_ = std::make_unique<LineModel>(
        c, [this](unsigned char b, std::int64_t t) { return consume(b, t); },
        [this](unsigned char ch) { sendFlow(ch); });
}

void Simulator::sendFlow(unsigned char c) {
    ++(c == kXoff ? rec_->xoffSent : rec_->xonSent);
    flowOut_.push_back(static_cast<char>(c));
    writeOutput(now());
}

void Simulator::answer(const std::string& text, Tag tag, const std::string& detail) {
    if (opt_.silent) {
        return;
    }
    if (opt_.noise > 0) {
        // Printable and never blank, CR or LF: noise can never complete a watched string.
        std::mt19937_64 rng(noiseState_);
        std::uniform_int_distribution<int> pick('!', '~');
        Chunk n;
        for (int i = 0; i < opt_.noise; ++i) {
            n.bytes.push_back(static_cast<char>(pick(rng)));
        }
        noiseState_ = rng();
        out_.push_back(std::move(n));
    }
    Chunk c;
    c.bytes = opt_.upper ? upper(text) : text;
    c.tag = tag;
    c.detail = detail;
    out_.push_back(std::move(c));
    writeOutput(now());
}

void Simulator::chunkWritten(const Chunk& c, std::int64_t t) {
    switch (c.tag) {
    case Tag::None:
        break;
    case Tag::GoAhead:
        rec_->goAheadWrittenAt = t;
        lastActivity_ = t;
        model_->setIdleAccounting(true);
        event(t, "transfer_start");
        if (opt_.hangupAfter == 0) {
            hangupPending_ = true;
        }
        break;
    case Tag::ErrorWord:
        rec_->errorWrittenAt = t;
        event(t, "error_sent");
        break;
    case Tag::Reboot:
        event(t, "reboot_sent", c.detail);
        break;
    }
}

void Simulator::writeOutput(std::int64_t t) {
    if (master_ < 0) {
        return;
    }
    while (!flowOut_.empty()) {
        const ssize_t n = ::write(master_, flowOut_.data(), flowOut_.size());
        if (n <= 0) {
            writeBlocked_ = n < 0 && errno == EAGAIN;
            if (!writeBlocked_) {
                flowOut_.clear();
            }
            return;
        }
        flowOut_.erase(0, static_cast<std::size_t>(n));
    }
    while (!out_.empty() && !loaderStoppedUs_) {
        Chunk& c = out_.front();
        std::size_t want = c.bytes.size() - c.pos;
        if (opt_.splitMs > 0) {
            if (t < splitAt_) {
                return;
            }
            want = 1;
        }
        const ssize_t n = ::write(master_, c.bytes.data() + c.pos, want);
        if (n <= 0) {
            writeBlocked_ = n < 0 && errno == EAGAIN;
            if (!writeBlocked_) {
                out_.clear(); // the loader has gone; what is left can never arrive
            }
            return;
        }
        const std::size_t room =
            rec_->sent.size() < opt_.recordLimit ? opt_.recordLimit - rec_->sent.size() : 0;
        rec_->sent.append(c.bytes, c.pos, std::min(room, static_cast<std::size_t>(n)));
        rec_->sentTruncated = rec_->sentTruncated || room < static_cast<std::size_t>(n);
        c.pos += static_cast<std::size_t>(n);
        if (c.pos == c.bytes.size()) {
            const Chunk done = std::move(c);
            out_.pop_front();
            chunkWritten(done, t);
        }
        if (opt_.splitMs > 0) {
            splitAt_ = t + opt_.splitMs * kMs;
            return;
        }
    }
}

void Simulator::wake() {
    event(now(), "wake", opt_.silent ? "silent" : "");
    mode_ = Mode::Monitor;
    wakeAt_ = LineModel::kNever;
    answer(std::string(kBanner) + "reboot.\r\n", Tag::Reboot, "wake");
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

bool Simulator::readAll(std::int64_t t) {
    unsigned char buf[65536];
    for (;;) {
        const ssize_t n = ::read(master_, buf, sizeof buf);
        if (n > 0 && buf[0] != TIOCPKT_DATA) {
            onPacketStatus(buf[0], t);
            continue;
        }
        if (n > 1) {
            handleIncoming(buf + 1, static_cast<std::size_t>(n - 1), t);
            if (hangupPending_) {
                return true;
            }
            continue;
        }
        if (n == 1 || (n < 0 && errno == EINTR)) {
            continue;
        }
        return n < 0 && errno == EAGAIN;
    }
}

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
    if (opt_.wake == WakeMode::Open) {
        wakeAt_ = now() + opt_.wakeDelayMs * kMs;
    }

    for (;;) {
        std::int64_t t = now();
        if (wakeAt_ <= t) {
            wake();
        }
        model_->advance(t);
        if (mode_ == Mode::Transfer && opt_.idleMs > 0 && model_->empty() &&
            t >= lastActivity_ + opt_.idleMs * kMs) {
            endTransfer(t);
        }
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
            next = std::min(next, std::max(m, t + kLineGrainNs));
        }
        if (!out_.empty() && !loaderStoppedUs_ && opt_.splitMs > 0) {
            next = std::min(next, splitAt_);
        }
        if (mode_ == Mode::Transfer && opt_.idleMs > 0 && model_->empty()) {
            next = std::min(next, lastActivity_ + opt_.idleMs * kMs);
        }
        const std::int64_t wait = std::max<std::int64_t>(0, next - t);
        const timespec ts{static_cast<time_t>(wait / 1000000000),
                          static_cast<long>(wait % 1000000000)};
        pollfd fds[3] = {{master_, static_cast<short>(POLLIN | (writeBlocked_ ? POLLOUT : 0)), 0},
                         {signalFd_, POLLIN, 0},
                         {watchFd_, POLLIN, 0}};
        if (ppoll(fds, watchFd_ >= 0 ? 3 : 2, &ts, nullptr) < 0 && errno != EINTR) {
            break;
        }
        t = now();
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
    if (why == End::Closed) {
        // What the loader wrote before closing is still the device's to take.
        model_->flush(t);
        event(t, "closed");
    }
    if (why == End::HungUp) {
        event(t, "hangup");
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
        const std::string outcome = rec->outcome;
        if (keep) {
            sessions_.push_back(std::move(rec));
        }
        rec_ = nullptr;
        if (end == End::Interrupted) {
            interrupted_ = true;
            status = 128 + caughtSignal_;
            break;
        }
        if (end == End::Timeout) {
            timedOut_ = true;
            status = 2;
            break;
        }
        if (outcome != scripted) {
            status = 1;
        }
    }
    if (!opt_.reportPath.empty() && !writeReport(error)) {
        std::fprintf(stderr, "tqx520-sim: %s\n", error.c_str());
        if (status == 0) {
            status = 1;
        }
    }
    closePty();
    return status;
}

bool Simulator::writeReport(std::string& error) const {
    const std::string tmp = opt_.reportPath + ".part";
    std::FILE* f = std::fopen(tmp.c_str(), "w");
    if (f == nullptr) {
        error = "cannot write the report " + tmp + ": " + std::strerror(errno);
        return false;
    }
    const Record empty;
    const Record& r = sessions_.empty() ? empty : *sessions_.back();
    auto ms = [](std::int64_t ns) { return static_cast<double>(ns) / 1e6; };

    JsonOut j(f);
    j.beginObject();
    j.key("device");
    j.text(r.device.empty() ? device_ : r.device);
    j.key("outcome");
    j.text(r.outcome.empty() ? "no_open" : r.outcome);
    j.key("stopped_by");
    j.text(interrupted_ ? "signal" : timedOut_ ? "timeout" : "end of sessions");
    j.key("received");
    j.bytes(r.received);
    j.key("received_truncated");
    j.boolean(r.receivedTruncated);
    j.key("received_count");
    j.integer(static_cast<std::int64_t>(r.receivedCount));
    j.key("sent");
    j.bytes(r.sent);
    j.key("sent_truncated");
    j.boolean(r.sentTruncated);
    j.key("firmware_lines");
    j.integer(static_cast<std::int64_t>(r.firmwareLines));
    j.key("firmware_bytes");
    j.integer(static_cast<std::int64_t>(r.firmwareBytes));
    j.key("ack_last");
    j.boolean(r.acked && r.tail[0] == '!' && r.tail[1] == '\r');
    j.key("lines_after_error");
    j.integer(static_cast<std::int64_t>(r.linesAfterError));
    j.key("bytes_after_error");
    j.integer(static_cast<std::int64_t>(r.bytesAfterError));
    j.key("ms_error_to_last_byte");
    j.number(r.errorWrittenAt >= 0 && r.lastArrival > r.errorWrittenAt
                 ? ms(r.lastArrival - r.errorWrittenAt)
                 : 0.0);
    j.key("max_fifo");
    j.integer(static_cast<std::int64_t>(r.maxFifo));
    j.key("max_line_queue");
    j.integer(static_cast<std::int64_t>(r.maxLine));
    j.key("xoff_fifo");
    j.integer(static_cast<std::int64_t>(r.xoffFifo));
    j.key("xoff_txq");
    j.integer(static_cast<std::int64_t>(r.xoffTxq));
    j.key("xoff_sent");
    j.integer(static_cast<std::int64_t>(r.xoffSent));
    j.key("xon_sent");
    j.integer(static_cast<std::int64_t>(r.xonSent));
    j.key("xoff_received");
    j.integer(static_cast<std::int64_t>(r.xoffReceived));
    j.key("transfer_ms");
    j.number(r.goAheadWrittenAt >= 0 && r.lastFirmwareByteAt > r.goAheadWrittenAt
                 ? ms(r.lastFirmwareByteAt - r.goAheadWrittenAt)
                 : 0.0);
    j.key("line_idle_ms");
    j.number(ms(r.idleNs));
    j.key("events");
    j.beginArray();
    for (const Event& e : r.events) {
        j.beginObject();
        j.key("t_ms");
        j.number(ms(e.t));
        j.key("event");
        j.text(e.name);
        if (!e.detail.empty()) {
            j.key("detail");
            j.text(e.detail);
        }
        j.endObject();
    }
    j.endArray();
    j.key("sessions");
    j.beginArray();
    for (const auto& s : sessions_) {
        j.beginObject();
        j.key("device");
        j.text(s->device);
        j.key("outcome");
        j.text(s->outcome);
        j.key("received_count");
        j.integer(static_cast<std::int64_t>(s->receivedCount));
        j.key("firmware_lines");
        j.integer(static_cast<std::int64_t>(s->firmwareLines));
        j.endObject();
    }
    j.endArray();
    j.endObject();
    std::fputc('\n', f);
    const bool ok = std::fflush(f) == 0 && !std::ferror(f);
    std::fclose(f);
    if (!ok || std::rename(tmp.c_str(), opt_.reportPath.c_str()) != 0) {
        error = "cannot write the report " + opt_.reportPath + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

} // namespace sim
