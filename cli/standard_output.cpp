/*
 * Tracks whether stdout still has a reader, in one flag that turns true once and never goes back.
 * A failed write() and the once-a-second poll both end in markLost(), which sets the flag and runs
 * the handler. The flag and the handler are plain globals without a lock, so writer, watch and
 * handler belong on one thread.
 */
#include "standard_output.h"

#include <csignal>
#include <cstdio>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tqx::cli {

namespace {

bool outputLost = false;
std::function<void()> lostHandler;

void markLost() {
    if (outputLost) {
        return;
    }
    // Set before the handler runs, so a handler that calls write() gets false instead of coming
    // back here.
    outputLost = true;
    if (lostHandler) {
        lostHandler();
    }
}

// Only a pipe or a socket can lose its reader; a terminal hangs up with SIGHUP instead.
bool canLoseReader() {
    struct stat st {};
    return ::fstat(STDOUT_FILENO, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

} // namespace

void StandardOutput::ignoreBrokenPipes() {
    std::signal(SIGPIPE, SIG_IGN);
}

bool StandardOutput::write(QByteArrayView bytes) {
    if (outputLost) {
        return false;
    }
    const bool written =
        std::fwrite(bytes.data(), 1, size_t(bytes.size()), stdout) == size_t(bytes.size()) &&
        std::fflush(stdout) == 0;
    if (!written) {
        markLost();
    }
    return written;
}

bool StandardOutput::lost() {
    return outputLost;
}

void StandardOutput::onLost(std::function<void()> handler) {
    lostHandler = std::move(handler);
}

StandardOutputWatch::StandardOutputWatch() {
    if (!canLoseReader()) {
        return;
    }
    timer_.setInterval(1000);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
        // No events are requested, as poll() reports POLLERR and POLLHUP regardless; the zero
        // timeout keeps the event loop from blocking.
        pollfd out{STDOUT_FILENO, 0, 0};
        if (::poll(&out, 1, 0) == 1 && (out.revents & (POLLERR | POLLHUP)) != 0) {
            timer_.stop();
            markLost();
        }
    });
    timer_.start();
}

} // namespace tqx::cli
