#include "process/interrupt_watch.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace tqx {

namespace {

// The self-pipe: the handler may only write(); the loop reads the other end.
int pipeFds[2] = {-1, -1};
volatile sig_atomic_t signalled = 0;

} // namespace

void InterruptWatch::handleSignal(int) {
    const int saved = errno;
    signalled = 1;
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(pipeFds[1], &byte, 1);
    errno = saved;
}

InterruptWatch::InterruptWatch(std::function<void()> onInterrupt)
    : onInterrupt_(std::move(onInterrupt)) {
    if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
        qWarning("Ctrl-C will end the program without closing the port: no pipe (%s)",
                 strerror(errno));
        return;
    }
    notifier_ = std::make_unique<QSocketNotifier>(pipeFds[0], QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, &InterruptWatch::drain);

    struct sigaction action {};
    action.sa_handler = &InterruptWatch::handleSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, &oldInt_);
    ::sigaction(SIGTERM, &action, &oldTerm_);
    // A closed terminal or a dropped ssh session must not cost the load its record; a hang-up
    // ignored by whoever started us (nohup) stays ignored.
    struct sigaction inherited {};
    ::sigaction(SIGHUP, nullptr, &inherited);
    watchesHangUp_ = inherited.sa_handler != SIG_IGN;
    if (watchesHangUp_) {
        ::sigaction(SIGHUP, &action, &oldHup_);
    }
}

InterruptWatch::~InterruptWatch() {
    if (pipeFds[0] < 0) {
        return;
    }
    ::sigaction(SIGINT, &oldInt_, nullptr);
    ::sigaction(SIGTERM, &oldTerm_, nullptr);
    if (watchesHangUp_) {
        ::sigaction(SIGHUP, &oldHup_, nullptr);
    }
    notifier_.reset();
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    pipeFds[0] = pipeFds[1] = -1;
}

bool InterruptWatch::requested() {
    return signalled != 0;
}

void InterruptWatch::drain() {
    char buf[64];
    while (::read(pipeFds[0], buf, sizeof buf) > 0) {
    }
    interrupted_ = true;
    if (onInterrupt_) {
        onInterrupt_();
    }
}

} // namespace tqx
