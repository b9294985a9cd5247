// Room process/: what every program of the suite does alike as a process. Qt Core and text/.

// Turns SIGINT, SIGTERM and SIGHUP into a call on the event loop, so that a load can end
// cleanly (port closed, trace written) instead of the process dying mid-line. One instance at a
// time; the previous handlers come back when it is destroyed.
#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <functional>
#include <memory>
#include <signal.h>

namespace tqx {

class InterruptWatch : public QObject {
    Q_OBJECT
public:
    explicit InterruptWatch(std::function<void()> onInterrupt);
    ~InterruptWatch() override;

    bool interrupted() const { return interrupted_; }
    // True once a watched signal has come, even while the event loop has not run since: for
    // work that blocks it (a long check, a prompt) and looks in between.
    static bool requested();

private:
    static void handleSignal(int);
    void drain();

    std::function<void()> onInterrupt_;
    std::unique_ptr<QSocketNotifier> notifier_;
    struct sigaction oldInt_ {};
    struct sigaction oldTerm_ {};
    struct sigaction oldHup_ {};
    bool watchesHangUp_ = false; // not when SIGHUP was ignored from the start (nohup)
    bool interrupted_ = false;
};

} // namespace tqx
