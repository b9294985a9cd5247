// The TQX520 stand-in: owns the pseudo-terminal, plays the device's side of the load
// dialogue session by session, injects the configured faults and writes the report.
//
// Contract: run() returns the process exit status (0 when every session ran as the
// options script it). It blocks in ppoll() with deadlines; it never spins, also not
// while it waits for the loader to open the port. SIGINT/SIGTERM/SIGHUP must be blocked
// by the caller before construction; they end the run with the report written.
#pragma once

#include "line_model.h"
#include "options.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace sim {

class Simulator {
public:
    explicit Simulator(const Options& options);
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    int run();

private:
    enum class Mode { Asleep, Monitor, Transfer, WaitAck, Acked, ErrorSent, HungUp };
    enum class Tag { None, GoAhead, ErrorWord, Reboot };
    enum class End { Closed, HungUp, Timeout, Interrupted };

    struct Event {
        std::int64_t t;
        std::string name;
        std::string detail;
    };
    struct Chunk {
        std::string bytes;
        std::size_t pos = 0;
        Tag tag = Tag::None;
        std::string detail;
    };
    struct Record; // one session's findings

    std::int64_t now() const;
    bool openPty(std::string& error);
    void closePty();
    bool waitForOpen(End& why);
    void readWatch();
    bool takeWatchEvents(); // true when the last opener has closed the device
    End serveSession(Record& rec);
    void resetSession(Record& rec);
    bool readAll(std::int64_t now); // false when the loader has closed the port
    void onPacketStatus(unsigned char status, std::int64_t now);
    void handleIncoming(const unsigned char* data, std::size_t n, std::int64_t now);
    bool consume(unsigned char b, std::int64_t t);
    void onLineEnd(std::int64_t t);
    void onLoadCommand();
    void wake();
    void endTransfer(std::int64_t t, const char* why = "end of file");
    void sendError(const char* rest = "42\r\n");
    void answer(const std::string& text, Tag tag = Tag::None, const std::string& detail = {});
    void writeOutput(std::int64_t now);
    void chunkWritten(const Chunk& c, std::int64_t now);
    void sendFlow(unsigned char c);
    void event(std::int64_t t, std::string name, std::string detail = {});
    std::string outcomeOf(End end) const;
    bool writeReport(std::string& error) const;

    Options opt_;
    std::int64_t start_ = 0;
    std::int64_t deadline_ = LineModel::kNever;
    int signalFd_ = -1;
    int caughtSignal_ = 0;
    int master_ = -1;
    std::string device_;
    int watchFd_ = -1;       // inotify on the device: opens and closes, however quick
    std::deque<bool> watch_; // pending notifications: true opened, false closed
    int openCount_ = 0;

    // Per session.
    Record* rec_ = nullptr;
    std::unique_ptr<LineModel> model_;
    Mode mode_ = Mode::Asleep;
    std::int64_t wakeAt_ = LineModel::kNever;
    std::string command_;
    std::string lineHead_;
    std::uint64_t lineLength_ = 0;
    bool prevCr_ = false;
    bool prevBang_ = false;
    int rebootsLeft_ = 0;
    bool hangupPending_ = false;
    std::int64_t lastActivity_ = 0;
    std::deque<Chunk> out_;
    std::string flowOut_;
    bool loaderStoppedUs_ = false;
    bool writeBlocked_ = false;
    std::int64_t splitAt_ = 0;
    bool leftHostStopped_ = false;
    std::uint64_t noiseState_ = 0;

    std::vector<std::unique_ptr<Record>> sessions_;
    bool interrupted_ = false;
    bool timedOut_ = false;
};

} // namespace sim
