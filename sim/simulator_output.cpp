// What the device writes to the loader: answers (upper-cased or preceded by noise when
// so configured), its flow-control characters, and the paced writes to the pseudo-terminal.
#include "simulator.h"
#include "simulator_internal.h"

#include <algorithm>
#include <cerrno>
#include <random>
#include <unistd.h>

namespace sim {

// Flow characters have their own queue, which writeOutput() empties ahead of the answers and even
// while the loader has stopped those. They are counted when queued, not when written.
void Simulator::sendFlow(unsigned char c) {
    ++(c == kXoff ? rec_->xoffSent : rec_->xonSent);
    flowOut_.push_back(static_cast<char>(c));
    writeOutput(now());
}

// Queues the text and tries to write it at once; what does not fit goes out on later turns of the
// session loop.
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
        // The next answer starts from a fresh number, so its noise differs, while a given seed
        // still repeats the whole sequence.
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

// Runs once a chunk's last byte is written, so the recorded times mark the write and not the
// queueing.
void Simulator::chunkWritten(const Chunk& c, std::int64_t t) {
    switch (c.tag) {
    case Tag::None:
        break;
    case Tag::GoAhead:
        rec_->goAheadWrittenAt = t;
        lastActivity_ = t;
        model_->setIdleAccounting(true);
        event(t, "transfer_start");
        // onLineEnd() counts from 1 and can never match 0, so a hang-up after no lines is
        // requested here.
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
            // EAGAIN keeps the bytes and makes the session loop wait for POLLOUT; other failures
            // drop them.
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
        // In split mode one byte goes out per call, and calls before splitAt_ write nothing.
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
        // With a limit of 100, 95 bytes held and 10 written, room is 5: five are stored and the
        // truncation flag is set, yet pos moves on by ten.
        const std::size_t room =
            rec_->sent.size() < opt_.recordLimit ? opt_.recordLimit - rec_->sent.size() : 0;
        rec_->sent.append(c.bytes, c.pos, std::min(room, static_cast<std::size_t>(n)));
        rec_->sentTruncated = rec_->sentTruncated || room < static_cast<std::size_t>(n);
        c.pos += static_cast<std::size_t>(n);
        if (c.pos == c.bytes.size()) {
            // c refers to the front of the queue, so it is moved out before pop_front() destroys
            // that element.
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

} // namespace sim
