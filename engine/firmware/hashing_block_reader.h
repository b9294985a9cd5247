// Reading a stream in blocks while the SHA-256 of each block handed out is taken and a thread
// of its own hands it to a sink (the signature's BLAKE2b, the private copy). Without a sink the
// SHA-256 has that thread; with one it is taken between reads, which balances the two threads
// and leaves a busy machine's other core to the sink. Either way the check and the hashes cost
// about what the slowest thread does. The hash is of exactly the bytes handed out, in order, and
// memory is a few blocks whatever the stream's length.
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
    // Stops the worker threads, which finish at most the block each is in.
    ~HashingBlockReader();
    HashingBlockReader(const HashingBlockReader&) = delete;
    HashingBlockReader& operator=(const HashingBlockReader&) = delete;

    // What else each block goes to, on a thread of its own, in order; set it before next().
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
    static constexpr int kBlocks = 4;
    static constexpr int kHash = 0; // the workers: the SHA-256,
    static constexpr int kSink = 1; // and the sink

    struct Worker {
        std::thread thread; // started with the second block: a small file needs none
        qint64 done = 0;    // blocks taken; under mutex_ while the thread runs
    };

    void work(int worker); // a thread's loop
    void take(int worker, QByteArrayView block);
    void catchUpHere(int worker);      // for a worker with no thread
    bool wantsThread(int worker) const;
    bool allDone(qint64 blocks) const; // every worker has taken that many; under mutex_
    void rethrowSinkError();

    ReadChunk read_;
    Sink sink_;
    std::exception_ptr sinkError_; // under mutex_ while the thread runs
    std::array<QByteArray, kBlocks> buffers_;
    std::array<QByteArrayView, kBlocks> queued_; // block n in queued_[n % kBlocks]
    Sha256 hash_; // the hash worker's while blocks are queued, the caller's once all are taken
    std::mutex mutex_;
    std::condition_variable changed_;
    qint64 handedOut_ = 0; // blocks queued for the workers; under mutex_
    std::array<Worker, 2> workers_;
    int workerCount_ = 1; // 2 with a sink
    bool stopping_ = false;
    bool ended_ = false;
};

} // namespace tqx
