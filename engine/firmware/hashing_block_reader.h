// Reading a stream in blocks while a second thread takes the SHA-256 of each block handed
// out, and hands the block to a sink (the signature's hash, the private copy) beside it. Without
// SHA instructions in the processor the hash is slower than the firmware check that reads the same
// bytes; beside it, on the other core, it costs the check no time. The hash is of exactly the bytes
// handed out, in order, and memory is two blocks whatever the stream's length.
#pragma once

#include "firmware/firmware_line_reader.h"
#include "hashing/sha256.h"

#include <QByteArray>
#include <QByteArrayView>
#include <array>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

namespace tqx {

class HashingBlockReader {
public:
    using ReadChunk = FirmwareLineReader::ReadChunk;

    explicit HashingBlockReader(ReadChunk read, qsizetype blockSize = 128 * 1024);
    // Stops the hash thread, which finishes at most the block it is in.
    ~HashingBlockReader();
    HashingBlockReader(const HashingBlockReader&) = delete;
    HashingBlockReader& operator=(const HashingBlockReader&) = delete;

    // What else each block goes to, on the hashing thread, in order; set it before next().
    // What it throws ends the reading: next() or sha256() throws it.
    using Sink = std::function<void(QByteArrayView)>;
    void setSink(Sink sink) { sink_ = std::move(sink); }

    // The next block, as `read` filled it; empty at the physical end. The block before stays
    // valid until the call after this one. Throws what `read` throws.
    QByteArrayView next();

    // The SHA-256 (32 raw bytes) of every block handed out, once the thread has hashed them.
    // Ends the reading: call next() no more. Throws what the sink threw.
    QByteArray sha256();

private:
    static constexpr int kBlocks = 2;

    void hashBlocks();     // the thread's work
    void hashQueuedHere(); // when no thread runs
    void take(QByteArrayView block);
    void rethrowSinkError();

    ReadChunk read_;
    Sink sink_;
    std::exception_ptr sinkError_; // under mutex_ while the thread runs
    std::array<QByteArray, kBlocks> buffers_;
    std::array<QByteArrayView, kBlocks> queued_; // block n in queued_[n % kBlocks]
    Sha256 hash_; // the thread's while blocks are queued, the caller's once they are hashed
    std::mutex mutex_;
    std::condition_variable changed_;
    qint64 handedOut_ = 0; // blocks queued for the hash; under mutex_
    qint64 hashed_ = 0;    // under mutex_
    bool stopping_ = false;
    bool ended_ = false;
    std::thread thread_; // started with the second block: a small file needs none
};

} // namespace tqx
