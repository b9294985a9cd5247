#include "firmware/hashing_block_reader.h"

#include <system_error>

namespace tqx {

HashingBlockReader::HashingBlockReader(ReadChunk read, qsizetype blockSize)
    : read_(std::move(read)) {
    for (QByteArray& b : buffers_) {
        b.resize(blockSize > 0 ? blockSize : 1);
    }
}

HashingBlockReader::~HashingBlockReader() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void HashingBlockReader::take(QByteArrayView block) {
    hash_.addData(block.data(), block.size());
    if (sink_) {
        try {
            sink_(block);
        } catch (...) {
            const std::lock_guard lock(mutex_);
            sinkError_ = std::current_exception();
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

QByteArrayView HashingBlockReader::next() {
    if (ended_) {
        return {};
    }
    rethrowSinkError();
    const qint64 n = handedOut_; // only this thread changes it
    QByteArray& buffer = buffers_[size_t(n % kBlocks)];
    if (n >= kBlocks) {
        // The buffer's block before must be hashed before it is read over.
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return hashed_ > n - kBlocks; });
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
    if (n == 1 && !thread_.joinable()) {
        try {
            thread_ = std::thread([this] { hashBlocks(); });
        } catch (const std::system_error&) {
            // No thread to be had: the hash is taken here, later and slower, but the same.
        }
    }
    if (thread_.joinable()) {
        changed_.notify_all();
    } else if (n >= 1) {
        hashQueuedHere();
    }
    return block;
}

void HashingBlockReader::hashBlocks() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return stopping_ || hashed_ < handedOut_; });
        if (stopping_) {
            return;
        }
        const QByteArrayView block = queued_[size_t(hashed_ % kBlocks)];
        lock.unlock();
        take(block);
        lock.lock();
        ++hashed_;
        changed_.notify_all();
    }
}

void HashingBlockReader::hashQueuedHere() {
    for (; hashed_ < handedOut_; ++hashed_) {
        take(queued_[size_t(hashed_ % kBlocks)]);
    }
}

QByteArray HashingBlockReader::sha256() {
    ended_ = true;
    if (thread_.joinable()) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return hashed_ == handedOut_; });
    } else {
        hashQueuedHere();
    }
    rethrowSinkError();
    return hash_.result();
}

} // namespace tqx
