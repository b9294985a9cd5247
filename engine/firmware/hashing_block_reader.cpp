/*
 * Hands a stream out block by block while each block is also hashed and, if a sink is set, passed
 * to it. next() fills one of four buffers in turn and raises handedOut_; each worker, on a thread
 * or in the caller, follows with its own done count. A buffer is refilled only once those counts
 * have passed its old block, and sha256() lets the workers catch up before it returns the digest.
 */
#include "firmware/hashing_block_reader.h"

#include <system_error>

namespace tqx {

HashingBlockReader::HashingBlockReader(ReadChunk read, qsizetype blockSize)
    : read_(std::move(read)) {
    for (QByteArray& b : buffers_) {
        // At least one byte, as a read of nothing would return 0 and pass for the end of the
        // stream.
        b.resize(blockSize > 0 ? blockSize : 1);
    }
}

HashingBlockReader::~HashingBlockReader() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    for (Worker& w : workers_) {
        if (w.thread.joinable()) {
            w.thread.join();
        }
    }
}

// Call without mutex_ held: the catch block locks it, and next() must be able to queue blocks
// meanwhile.
void HashingBlockReader::take(int worker, QByteArrayView block) {
    if (worker == kHash) {
        hash_.addData(block.data(), block.size());
        return;
    }
    if (sink_) {
        try {
            sink_(block);
        } catch (...) {
            const std::lock_guard lock(mutex_);
            sinkError_ = std::current_exception();
            // Later blocks skip the sink but still count as done, so next() does not wait for ever
            // after a failure.
            sink_ = nullptr;
        }
    }
}

void HashingBlockReader::rethrowSinkError() {
    std::exception_ptr error;
    {
        const std::lock_guard lock(mutex_);
        error = sinkError_;
    }
    if (error) {
        std::rethrow_exception(error);
    }
}

bool HashingBlockReader::wantsThread(int worker) const {
    // With a sink the SHA-256 is taken here, between reads: the sink (BLAKE2b) is the heavier,
    // and two busy threads rather than three keep it from waiting for a core on a busy machine.
    return worker == kSink || workerCount_ == 1;
}

bool HashingBlockReader::allDone(qint64 blocks) const {
    for (int w = 0; w < workerCount_; ++w) {
        if (workers_[size_t(w)].done < blocks) {
            return false;
        }
    }
    return true;
}

QByteArrayView HashingBlockReader::next() {
    if (ended_) {
        return {};
    }
    rethrowSinkError();
    const qint64 n = handedOut_; // only this thread changes it
    if (n == 0) {
        workerCount_ = sink_ ? 2 : 1;
    }
    QByteArray& buffer = buffers_[size_t(n % kBlocks)];
    if (n >= kBlocks) {
        // The buffer's block before must be taken by every worker before it is read over.
        std::unique_lock lock(mutex_);
        // For n = 5 the buffer last held block 1, so each worker must have done at least 2 blocks,
        // 0 and 1.
        changed_.wait(lock, [&] { return allDone(n - kBlocks + 1); });
    }
    const qint64 got = read_(buffer.data(), buffer.size());
    if (got <= 0) {
        ended_ = true;
        return {};
    }
    const QByteArrayView block(buffer.constData(), got);
    {
        const std::lock_guard lock(mutex_);
        queued_[size_t(n % kBlocks)] = block;
        ++handedOut_;
    }
    bool anyThread = false;
    for (int w = 0; w < workerCount_; ++w) {
        Worker& worker = workers_[size_t(w)];
        if (n == 1 && !worker.thread.joinable() && wantsThread(w)) {
            try {
                worker.thread = std::thread([this, w] { work(w); });
            } catch (const std::system_error&) {
                // No thread to be had: the work is done here, later and slower, but the same.
            }
        }
        if (worker.thread.joinable()) {
            anyThread = true;
        } else if (n >= 1) {
            // Block 0 stays queued on the first call; at n = 1 a worker without a thread takes
            // blocks 0 and 1 here.
            catchUpHere(w);
        }
    }
    if (anyThread) {
        changed_.notify_all();
    }
    return block;
}

void HashingBlockReader::work(int worker) {
    Worker& self = workers_[size_t(worker)];
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return stopping_ || self.done < handedOut_; });
        if (stopping_) {
            return;
        }
        const QByteArrayView block = queued_[size_t(self.done % kBlocks)];
        lock.unlock();
        take(worker, block);
        lock.lock();
        // Counted only after take() returns, because this count is what lets next() overwrite the
        // buffer.
        ++self.done;
        changed_.notify_all();
    }
}

void HashingBlockReader::catchUpHere(int worker) {
    Worker& self = workers_[size_t(worker)];
    for (; self.done < handedOut_; ++self.done) {
        take(worker, queued_[size_t(self.done % kBlocks)]);
    }
}

QByteArray HashingBlockReader::sha256() {
    ended_ = true;
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] {
            for (int w = 0; w < workerCount_; ++w) {
                const Worker& worker = workers_[size_t(w)];
                // Workers without a thread are left out, as nothing would raise their count during
                // the wait; they catch up below.
                if (worker.thread.joinable() && worker.done < handedOut_) {
                    return false;
                }
            }
            return true;
        });
    }
    for (int w = 0; w < workerCount_; ++w) {
        if (!workers_[size_t(w)].thread.joinable()) {
            catchUpHere(w);
        }
    }
    // Comes after the catching up, which may itself run the sink, as it does for a stream of one
    // block.
    rethrowSinkError();
    return hash_.result();
}

} // namespace tqx
