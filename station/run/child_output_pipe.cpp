#include "run/child_output_pipe.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace tqx::station {

namespace {

// A pipe holds 64 KiB. Between two reads a loader writes a few hundred bytes; a device
// talking nonstop at 115200 bit/s, every byte escaped, would make it some 17 KiB.
constexpr qsizetype kReadChunk = 16 * 1024;

} // namespace

ChildOutputPipe::ChildOutputPipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        error_ = QString::fromLocal8Bit(std::strerror(errno));
        return;
    }
    read_ = ends[0];
    write_ = ends[1];
    ::fcntl(read_, F_SETFL, ::fcntl(read_, F_GETFL) | O_NONBLOCK);
}

ChildOutputPipe::~ChildOutputPipe() {
    closeWriteEnd();
    if (read_ >= 0) {
        ::close(read_);
    }
}

void ChildOutputPipe::closeWriteEnd() {
    if (write_ >= 0) {
        ::close(write_);
        write_ = -1;
    }
}

void ChildOutputPipe::readAvailable(QByteArray& to) {
    if (read_ < 0) {
        return;
    }
    for (;;) {
        const qsizetype had = to.size();
        to.resize(had + kReadChunk); // keeps its capacity from read to read
        const ssize_t n = ::read(read_, to.data() + had, size_t(kReadChunk));
        to.resize(had + (n > 0 ? qsizetype(n) : 0));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A short read has emptied the pipe; an error (EAGAIN) or the end leaves nothing.
        if (n < kReadChunk) {
            return;
        }
    }
}

} // namespace tqx::station
