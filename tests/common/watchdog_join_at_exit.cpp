// Qt Test's watchdog thread is told to end when the test run returns, but still has its
// thread-exit clean-up to run. Should the program's exit reach Qt Core's teardown first, that
// clean-up is skipped and the leak checker reports the thread's data as lost (a false report
// that came and went with the machine's load). Waiting here, before that teardown, for the
// thread to be gone makes sanitizer runs repeatable.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>

namespace {

bool watchdogThreadAlive() {
    std::error_code error;
    std::filesystem::directory_iterator task("/proc/self/task", error);
    for (; !error && task != std::filesystem::directory_iterator(); task.increment(error)) {
        std::ifstream comm(task->path() / "comm");
        std::string name;
        if (std::getline(comm, name) && name == "QtTest Watchdog") {
            return true;
        }
    }
    return false;
}

struct WatchdogJoinAtExit {
    WatchdogJoinAtExit() = default;
    WatchdogJoinAtExit(const WatchdogJoinAtExit&) = delete;
    WatchdogJoinAtExit& operator=(const WatchdogJoinAtExit&) = delete;
    ~WatchdogJoinAtExit() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (watchdogThreadAlive() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
};

// Destroyed by exit() after main returns, before the shared libraries' teardown.
const WatchdogJoinAtExit joinAtExit;

} // namespace
