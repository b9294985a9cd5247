/*
 * Replays a serial line event by event up to a given time. arrive() appends bytes to one queue
 * whose first fifoCount_ bytes are the FIFO; advance() steps t_ from event to event, moving a byte
 * across the line or ending a pause, while consumeReady() hands FIFO bytes to the consumer.
 * updateFlow() settles three separate holds as the counts change, and the host gets XON only when
 * none is left.
 */
#include "line_model.h"

#include <algorithm>
#include <utility>

namespace sim {

namespace {
constexpr unsigned char kXon = 0x11;
constexpr unsigned char kXoff = 0x13;
} // namespace

LineModel::LineModel(Config config, Consumer consume, FlowSender flow)
    : cfg_(config), consume_(std::move(consume)), flow_(std::move(flow)) {}

bool LineModel::lineCanCarry() const {
    return lineCount() > 0 && fifoCount_ < cfg_.fifo && !fifoHold_;
}

void LineModel::updateFlow() {
    if (!fifoHold_ && fifoCount_ >= cfg_.xoffAt) {
        fifoHold_ = true;
        ++xoffFifo_;
        flow_(kXoff);
        hostStopped_ = true;
    }
    // An infinitely fast line never queues anything, whatever sits in it for a moment.
    if (!txqHold_ && cfg_.byteNs > 0 && lineCount() > cfg_.txq) {
        txqHold_ = true;
        ++xoffTxq_;
        if (!hostStopped_) {
            flow_(kXoff);
            hostStopped_ = true;
        }
    }
    // A device that never sends XON keeps the host stopped, so its line stays quiet too.
    if (fifoHold_ && fifoCount_ <= cfg_.xonAt && !cfg_.noXon) {
        fifoHold_ = false;
    }
    // Released below half, not at the limit, so that a byte more or less does not toggle XOFF and
    // XON: with txq 1024 the hold sets at 1025 and clears at 511.
    if (txqHold_ && lineCount() < cfg_.txq / 2) {
        txqHold_ = false;
    }
    if (hostStopped_ && !fifoHold_ && !txqHold_ && !startHold_ && !cfg_.noXon) {
        hostStopped_ = false;
        flow_(kXon);
    }
}

void LineModel::consumeReady() {
    while (fifoCount_ > 0 && t_ >= pauseUntil_) {
        const unsigned char b = queue_.front();
        queue_.pop_front();
        --fifoCount_;
        // The && stops at the first false, so sincePause_ grows only for bytes the consumer
        // counts.
        if (consume_(b, t_) && cfg_.every > 0 && ++sincePause_ >= cfg_.every) {
            sincePause_ = 0;
            pauseUntil_ = t_ + cfg_.pauseNs;
        }
        updateFlow();
    }
}

void LineModel::holdHost(std::int64_t until) {
    startHold_ = true;
    startHoldUntil_ = until;
    if (!hostStopped_) {
        ++xoffTxq_;
        flow_(kXoff);
        hostStopped_ = true;
    }
}

void LineModel::advance(std::int64_t now) {
    if (!started_) {
        started_ = true;
        t_ = now;
    }
    now = std::max(now, t_);
    if (startHold_ && now >= startHoldUntil_) {
        startHold_ = false;
        updateFlow();
    }
    for (;;) {
        consumeReady();
        std::int64_t next = kNever;
        if (fifoCount_ > 0) {
            next = pauseUntil_;
        }
        const bool carry = lineCanCarry();
        if (carry) {
            if (!inTransit_) {
                inTransit_ = true;
                transitStart_ = t_;
            }
            next = std::min(next, transitStart_ + cfg_.byteNs);
        } else {
            // A byte cut off by a hold starts over, with a full byteNs, once the line carries
            // again.
            inTransit_ = false;
        }
        if (idleAccounting_ && lineCount() == 0 && !hostStopped_) {
            idleNs_ += std::min(next, now) - t_;
        }
        if (next > now) {
            t_ = now;
            break;
        }
        t_ = next;
        // next may be the end of a pause instead, so a byte crosses only if its own time has come.
        // With byteNs 0 that is at once, and t_ does not move.
        if (carry && t_ == transitStart_ + cfg_.byteNs) {
            ++fifoCount_;
            inTransit_ = false;
            maxFifo_ = std::max(maxFifo_, fifoCount_);
            updateFlow();
        }
    }
}

void LineModel::arrive(const unsigned char* data, std::size_t n, std::int64_t now) {
    // Brings t_ up to now first; otherwise the new bytes would cross the line at times before they
    // came.
    advance(now);
    queue_.insert(queue_.end(), data, data + n);
    maxLine_ = std::max(maxLine_, lineCount());
    updateFlow();
    advance(now);
}

void LineModel::flush(std::int64_t now) {
    t_ = std::max(t_, now);
    while (!queue_.empty()) {
        const unsigned char b = queue_.front();
        queue_.pop_front();
        consume_(b, t_);
    }
    // lineCount() subtracts this from the queue size in unsigned arithmetic, so it has to fall to
    // 0 with the queue.
    fifoCount_ = 0;
    inTransit_ = false;
}

std::int64_t LineModel::nextEvent() const {
    std::int64_t next = startHold_ ? startHoldUntil_ : kNever;
    if (fifoCount_ > 0 && pauseUntil_ > t_) {
        next = pauseUntil_;
    }
    if (lineCanCarry()) {
        next = std::min(next, (inTransit_ ? transitStart_ : t_) + cfg_.byteNs);
    }
    return next;
}

} // namespace sim
