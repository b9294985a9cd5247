// The pseudo-terminal the loader opens as its serial port: creating and removing it,
// noticing the loader's opens and closes, and reading what the loader sends.
#include "simulator.h"
#include "simulator_internal.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace sim {

namespace {

// How often the simulator looks whether the loader has opened the port: a pty master
// reports POLLHUP continuously while no slave is open, so it cannot simply be polled.
constexpr std::int64_t kOpenPollNs = 10 * kMs;

} // namespace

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

} // namespace sim
