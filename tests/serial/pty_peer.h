// The far end of a pseudo-terminal, standing in for the device in serial tests.
#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QString>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

// Opens the master side of a pseudo-terminal in non-blocking mode, so write() and read() wait in
// poll() rather than in the calls themselves. The code under test opens slavePath() as its device.
// A failed setup leaves the descriptor at -1 and the path empty, so check isValid() first. The
// destructor closes the descriptor, which is why copying is deleted.
class PtyPeer {
public:
    PtyPeer() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        // The slave cannot be opened until both calls succeed, so a failure in either gives the
        // master up.
        if (master_ >= 0 && (::grantpt(master_) != 0 || ::unlockpt(master_) != 0)) {
            closeMaster();
        }
        if (master_ >= 0) {
            path_ = QString::fromLocal8Bit(::ptsname(master_));
        }
    }
    ~PtyPeer() { closeMaster(); }
    PtyPeer(const PtyPeer&) = delete;
    PtyPeer& operator=(const PtyPeer&) = delete;

    bool isValid() const { return master_ >= 0; }
    QString slavePath() const { return path_; }
    int masterFd() const { return master_; }

    bool write(const QByteArray& bytes) {
        qint64 done = 0;
        while (done < bytes.size()) {
            const ssize_t n =
                ::write(master_, bytes.constData() + done, size_t(bytes.size() - done));
            if (n < 0 && errno != EAGAIN && errno != EINTR) {
                return false;
            }
            // EAGAIN means the terminal's buffer is full; wait up to 100 ms for room, then retry
            // the same bytes.
            if (n < 0) {
                pollfd p{master_, POLLOUT, 0};
                ::poll(&p, 1, 100);
                continue;
            }
            done += n;
        }
        return true;
    }

    // Everything that arrives within the time, stopping early once `want` bytes are in.
    QByteArray read(int timeoutMs, qsizetype want = -1) {
        QByteArray got;
        QElapsedTimer clock;
        clock.start();
        while (want < 0 || got.size() < want) {
            // Recomputed on each pass, so bytes trickling in cannot stretch the total wait.
            const qint64 left = timeoutMs - clock.elapsed();
            if (left <= 0) {
                break;
            }
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, int(left)) <= 0) {
                continue;
            }
            char buf[4096];
            const ssize_t n = ::read(master_, buf, sizeof buf);
            if (n > 0) {
                // Takes whatever is there, so the result can exceed `want`: with want 2 and 5
                // bytes waiting, all 5 may come back.
                got.append(buf, n);
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                break;
            }
        }
        return got;
    }

    // The termios the slave side has now (the master reports the shared settings).
    termios settings() const {
        termios t{};
        ::tcgetattr(master_, &t);
        return t;
    }

    void closeMaster() {
        if (master_ >= 0) {
            ::close(master_);
            // Makes a second call, such as the destructor's, do nothing.
            master_ = -1;
        }
    }

private:
    int master_ = -1;
    QString path_;
};
