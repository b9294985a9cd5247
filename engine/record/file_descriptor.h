// A POSIX file descriptor closed on every way out of a scope (and any flock with it).
#pragma once

#include <unistd.h>

namespace tqx {

struct FileDescriptor {
    int fd;
    explicit FileDescriptor(int d) : fd(d) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

} // namespace tqx
