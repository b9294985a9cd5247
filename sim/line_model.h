// The emulated serial line and the device's receive FIFO.
//
// Bytes read from the pseudo-terminal arrive here at once (the kernel buffers far more
// than a real line would hold). The model moves them across the "line" at the configured
// rate into the FIFO, lets the device take them from the FIFO (except during flash
// pauses) and decides when XOFF/XON must go to the loader. Time is in nanoseconds on
// any monotonic scale; the model has no clock of its own and does no I/O.
//
// Contract: call advance(now) before arrive(now) and whenever nextEvent() is due;
// advance() replays everything that happened since the last call, in time order, so
// waking late only delays side effects, never reorders them.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <limits>

namespace sim {

class LineModel {
public:
    static constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();

    struct Config {
        std::int64_t byteNs = 0; // one character on the line; 0: infinitely fast
        std::size_t fifo = 256;
        std::size_t xoffAt = 192;
        std::size_t xonAt = 64;
        std::size_t txq = 1024;
        std::int64_t pauseNs = 0; // flash pause after every `every` counted bytes
        std::uint64_t every = 0;
        bool noXon = false;
    };

    // Takes one byte off the FIFO at time t; returns whether it counts toward a flash pause.
    using Consumer = std::function<bool(unsigned char byte, std::int64_t t)>;
    // Sends one flow-control character (0x11 XON, 0x13 XOFF) to the loader.
    using FlowSender = std::function<void(unsigned char c)>;

    LineModel(Config config, Consumer consume, FlowSender flow);

    void arrive(const unsigned char* data, std::size_t n, std::int64_t now);
    void advance(std::int64_t now);
    // Hands every byte still queued to the consumer at once, ignoring rate and pauses.
    void flush(std::int64_t now);
    std::int64_t nextEvent() const;
    // Stops the host now and keeps it stopped until `until` (no XON before then).
    void holdHost(std::int64_t until);

    bool empty() const { return queue_.empty(); }
    bool hostStopped() const { return hostStopped_; }
    // Line idle time is counted only while this is on.
    void setIdleAccounting(bool on) { idleAccounting_ = on; }

    std::size_t maxFifo() const { return maxFifo_; }
    std::size_t maxLineQueue() const { return maxLine_; }
    std::uint64_t xoffFifo() const { return xoffFifo_; }
    std::uint64_t xoffTxq() const { return xoffTxq_; }
    std::int64_t idleNs() const { return idleNs_; }

private:
    std::size_t lineCount() const { return queue_.size() - fifoCount_; }
    bool lineCanCarry() const;
    void consumeReady();
    void updateFlow();

    Config cfg_;
    Consumer consume_;
    FlowSender flow_;

    std::deque<unsigned char> queue_; // FIFO bytes first, then the bytes on the line
    std::size_t fifoCount_ = 0;
    std::int64_t t_ = 0;
    bool started_ = false;
    bool inTransit_ = false;
    std::int64_t transitStart_ = 0;
    std::int64_t pauseUntil_ = 0;
    std::uint64_t sincePause_ = 0;

    bool fifoHold_ = false; // the FIFO asked the loader to stop: the line carries nothing
    bool txqHold_ = false;
    bool startHold_ = false;
    std::int64_t startHoldUntil_ = 0;
    bool hostStopped_ = false;

    bool idleAccounting_ = false;
    std::int64_t idleNs_ = 0;
    std::size_t maxFifo_ = 0;
    std::size_t maxLine_ = 0;
    std::uint64_t xoffFifo_ = 0;
    std::uint64_t xoffTxq_ = 0;
};

} // namespace sim
