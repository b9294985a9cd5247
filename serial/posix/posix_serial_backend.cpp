// SerialBackend on termios and QSocketNotifier.
#include "../serial_backend.h"
#include "../system_error_text.h"
#include "custom_baud.h"

#include <QByteArray>
#include <QFile>
#include <QSocketNotifier>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace tqx {

namespace {

// Pairs a rate in bits per second with its termios constant, as the constant need not equal the
// number.
struct BaudCode {
    qint32 rate;
    speed_t code;
};

// Read in both directions: configure() looks up a code by rate, lineBaud() a rate by code. A rate
// that is not listed, such as 14400, goes through termios2 instead.
constexpr BaudCode kStandardRates[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

// Repeats the call only while a signal interrupts it. After any other failure errno is still that
// of the last attempt, and callers read it straight away.
int retryOnSignal(const std::function<int()>& call) {
    int r;
    do {
        r = call();
    } while (r < 0 && errno == EINTR);
    return r;
}

QByteArray nativePath(const QString& device) {
    return QFile::encodeName(device);
}

// The group whose members may read and write the device; empty when membership would not help.
QString groupOwning(const QString& device) {
    // Both group bits must be set: mode 0660 yields the group, while 0640 or 0600 yields nothing,
    // since joining the group would not give read and write access.
    struct stat st {};
    if (::stat(nativePath(device).constData(), &st) != 0 ||
        (st.st_mode & (S_IRGRP | S_IWGRP)) != (S_IRGRP | S_IWGRP)) {
        return {};
    }
    // A group without an entry in the group database is given by its number.
    if (const group* g = ::getgrgid(st.st_gid)) {
        return QString::fromLocal8Bit(g->gr_name);
    }
    return QString::number(st.st_gid);
}

// Turns errno into the error kinds callers see. It serves the steps of configure() as well as
// open() itself, so a lock held elsewhere and a refused open end in the same AlreadyOpen message.
[[noreturn]] void throwOpenError(int err, const QString& device) {
    using K = SerialError::Kind;
    switch (err) {
    case ENOENT:
    case ENOTDIR:
    case ENXIO:
    case ENODEV:
    case EIO: // a serial device node without hardware behind it
        throw SerialError(K::BadId, QStringLiteral("Specified comport doesn't exist"), err);
    case EBUSY:
    // flock() with LOCK_NB reports a lock held through another open of the device this way.
    case EWOULDBLOCK:
        throw SerialError(K::AlreadyOpen, QStringLiteral("Device already open"), err);
    case EACCES:
    case EPERM: {
        const QString group = groupOwning(device);
        QString message = QStringLiteral("Permission denied opening %1.").arg(device);
        // Advice to join the group root is withheld; such a device gets the hint to ask the
        // administrator instead.
        if (!group.isEmpty() && group != QLatin1String("root")) {
            message += QStringLiteral(" Add your user to the group '%1' (sudo usermod -aG %1 "
                                      "$USER), then log in again.")
                           .arg(group);
        } else {
            message += QStringLiteral(" Ask the administrator for read and write access to it.");
        }
        throw SerialError(K::PermissionDenied, message, err);
    }
    case ENOMEM:
        throw SerialError(K::OutOfMemory, QStringLiteral("Out of memory"), err);
    default:
        throw SerialError(K::InOut, systemErrorText(err), err);
    }
}

// Owns one descriptor and the notifiers that watch it. A descriptor of -1 means closed, and the
// methods then report a gone device, return a neutral value or do nothing. Handlers can be set
// only after open(), and close() drops them, so they must be set again after each open.
class PosixSerialBackend final : public SerialBackend {
public:
    ~PosixSerialBackend() override { close(); }

    void open(const QString& device, const LineSettings& settings) override {
        // Opening again first gives up the earlier device, even if the new one then fails to open.
        close();
        const int fd = retryOnSignal([&] {
            // O_NOCTTY keeps the port from becoming the controlling terminal, O_NONBLOCK keeps
            // open() from waiting for a carrier and later reads and writes from blocking, and
            // O_CLOEXEC keeps child processes started by exec from holding the port.
            return ::open(nativePath(device).constData(),
                          O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        });
        if (fd < 0) {
            throwOpenError(errno, device);
        }
        // The descriptor stays local until it is fully set up. If a step throws, it is closed here
        // and the object remains closed.
        try {
            configure(fd, settings, device);
        } catch (...) {
            ::close(fd);
            throw;
        }
        fd_ = fd;
    }

    void close() override {
        // The notifiers go first, because they must not watch a descriptor that is closed or whose
        // number has been given to something else. The flush below drops bytes still queued both
        // ways, so output that matters has to be drained before close().
        stopNotifications();
        if (fd_ >= 0) {
            ::tcflush(fd_, TCIOFLUSH);
            ::close(fd_); // also releases the flock
            fd_ = -1;
        }
    }

    bool isOpen() const override { return fd_ >= 0; }

    // Returns a positive count, kWouldBlock when there is nothing to read now, or kDeviceGone.
    qint64 read(char* data, qint64 max) override {
        if (fd_ < 0) {
            return kDeviceGone;
        }
        const ssize_t n = ::read(fd_, data, size_t(max));
        if (n > 0) {
            return n;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            return kWouldBlock;
        }
        if (n == 0) {
            // With VMIN = VTIME = 0 an empty read is normal; only a hang-up makes it the end.
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 0) >= 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) == 0) {
                return kWouldBlock;
            }
        }
        return kDeviceGone; // hang-up, or EIO from a vanished device
    }

    // May take only part of the data: if the driver accepts 5 of 10 bytes the result is 5, and the
    // caller has to offer the other 5 again.
    qint64 write(const char* data, qint64 size) override {
        if (fd_ < 0) {
            return kDeviceGone;
        }
        const ssize_t n = ::write(fd_, data, size_t(size));
        if (n >= 0) {
            return n;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            return kWouldBlock;
        }
        return kDeviceGone;
    }

    // Blocks the calling thread for up to timeoutMs, without limit if that is negative. A timeout,
    // an interrupting signal, a hang-up and a closed port all give false.
    bool waitWritable(int timeoutMs) override {
        if (fd_ < 0) {
            return false;
        }
        pollfd p{fd_, POLLOUT, 0};
        const int r = ::poll(&p, 1, timeoutMs);
        return r > 0 && (p.revents & POLLOUT) != 0 && (p.revents & (POLLHUP | POLLERR)) == 0;
    }

    // Counts bytes that write() has accepted but the driver has not sent yet. A result of 0 can
    // also mean that the driver cannot tell.
    int driverOutputQueue() const override {
        int queued = 0;
        if (fd_ < 0 || ::ioctl(fd_, TIOCOUTQ, &queued) != 0) {
            return 0;
        }
        return queued;
    }

    // Asks the line itself, so it also answers when open() was given rate 0 and left the speed
    // alone. A code missing from the table is a custom rate, which only termios2 can give as a
    // number.
    qint32 lineBaud() const override {
        if (fd_ < 0) {
            return 0;
        }
        termios t{};
        if (::tcgetattr(fd_, &t) != 0) {
            return 0;
        }
        const speed_t code = ::cfgetospeed(&t);
        for (const BaudCode& b : kStandardRates) {
            if (b.code == code) {
                return b.rate;
            }
        }
        return readCustomBaud(fd_);
    }

    // The break condition lasts until it is switched off again, so each call with true needs a
    // later one with false.
    void setBreak(bool on) override {
        if (fd_ >= 0) {
            retryOnSignal([&] { return ::ioctl(fd_, on ? TIOCSBRK : TIOCCBRK); });
        }
    }

    // Drops only output waiting in the driver; received bytes not yet read stay.
    void discardDriverOutput() override {
        if (fd_ >= 0) {
            ::tcflush(fd_, TCOFLUSH);
        }
    }

    void setHandlers(std::function<void()> readable, std::function<void()> writable) override {
        stopNotifications();
        if (fd_ < 0) {
            return;
        }
        readNotifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
        // The notifier is also the context object, so the connection and the stored handler go
        // away with it.
        QObject::connect(readNotifier_.get(), &QSocketNotifier::activated, readNotifier_.get(),
                         [h = std::move(readable)] { h(); });
        writeNotifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Write);
        // A port can accept output nearly all the time, so an enabled write notifier would fire
        // over and over. It stays off until setWriteNotification() asks for it.
        writeNotifier_->setEnabled(false);
        QObject::connect(writeNotifier_.get(), &QSocketNotifier::activated, writeNotifier_.get(),
                         [h = std::move(writable)] { h(); });
    }

    void setWriteNotification(bool enabled) override {
        // Without a notifier, that is before setHandlers() or after stopNotifications(), the
        // request is dropped and not remembered.
        if (writeNotifier_ && writeNotifier_->isEnabled() != enabled) {
            writeNotifier_->setEnabled(enabled);
        }
    }

    void stopNotifications() override {
        // Qt copes with a notifier deleted while it is being dispatched.
        readNotifier_.reset();
        writeNotifier_.reset();
    }

private:
    // Claims the device first, so that the settings of a port in use elsewhere are not disturbed,
    // then applies line settings, rate and modem lines. The flush comes last and discards bytes
    // that arrived under the old settings. Any failure throws, and open() closes the descriptor.
    static void configure(int fd, const LineSettings& settings, const QString& device) {
        // TIOCEXCL keeps other openers out (root excepted); flock covers root as well.
        if (::ioctl(fd, TIOCEXCL) != 0 && errno != ENOTTY && errno != EINVAL) {
            throwOpenError(errno, device);
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            throwOpenError(errno, device);
        }
        // Starts from the present settings, so whatever is not changed below, such as the speed
        // when baud is 0, is written back as it was.
        termios t{};
        if (::tcgetattr(fd, &t) != 0) {
            throwOpenError(errno, device);
        }
        ::cfmakeraw(&t);
        // cfmakeraw() does not touch two stop bits or hardware flow control, so they are cleared
        // here. CLOCAL makes the driver ignore the carrier line, and CREAD turns the receiver on.
        t.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
        t.c_cflag |= CS8 | CLOCAL | CREAD;
        t.c_iflag &= ~(IXON | IXOFF | IXANY);
        // IXON lets the far end pause our output with the stop character; IXOFF lets the driver
        // send that character when its own input fills up.
        if (settings.xonXoffOutput) {
            t.c_iflag |= IXON;
        }
        if (settings.xonXoffInput) {
            t.c_iflag |= IXOFF;
        }
        t.c_cc[VSTART] = cc_t(settings.xonChar);
        t.c_cc[VSTOP] = cc_t(settings.xoffChar);
        // Makes a read return at once with whatever is there, possibly 0 bytes, which is why
        // read() cannot take 0 for the end.
        t.c_cc[VMIN] = 0;
        t.c_cc[VTIME] = 0;
        bool custom = false;
        // 0 keeps the current rate, 9600 finds B9600, 14400 finds no match and is marked custom,
        // and -1 throws before the line settings are changed.
        if (settings.baud != 0) {
            const BaudCode* match = nullptr;
            for (const BaudCode& b : kStandardRates) {
                if (b.rate == settings.baud) {
                    match = &b;
                }
            }
            if (match != nullptr) {
                ::cfsetispeed(&t, match->code);
                ::cfsetospeed(&t, match->code);
            } else if (settings.baud < 0) {
                throw SerialError(
                    SerialError::Kind::InOut,
                    QStringLiteral("The baud rate %1 is not valid; choose a positive rate.")
                        .arg(settings.baud));
            } else {
                custom = true;
            }
        }
        if (retryOnSignal([&] { return ::tcsetattr(fd, TCSANOW, &t); }) != 0) {
            throwOpenError(errno, device);
        }
        // Has to follow tcsetattr(): applyCustomBaud() reads the settings back and changes only
        // the speed. In the other order tcsetattr() would restore the old speed held in t.
        if (custom) {
            const int err = applyCustomBaud(fd, settings.baud);
            if (err != 0) {
                throw SerialError(SerialError::Kind::InOut,
                                  QStringLiteral("The device %1 does not accept the baud rate %2 "
                                                 "(%3); choose a standard rate such as 38400 or "
                                                 "115200.")
                                      .arg(device)
                                      .arg(settings.baud)
                                      .arg(systemErrorText(err)),
                                  err);
            }
        }
        // A pseudo-terminal has no modem lines.
        int lines = TIOCM_DTR | TIOCM_RTS;
        if (::ioctl(fd, TIOCMBIS, &lines) != 0 && errno != ENOTTY && errno != EINVAL) {
            throwOpenError(errno, device);
        }
        ::tcflush(fd, TCIOFLUSH);
    }

    int fd_ = -1;
    // Both exist only between setHandlers() and stopNotifications(), and must not outlive the
    // descriptor they watch.
    std::unique_ptr<QSocketNotifier> readNotifier_;
    std::unique_ptr<QSocketNotifier> writeNotifier_;
};

} // namespace

std::unique_ptr<SerialBackend> createSerialBackend() {
    return std::make_unique<PosixSerialBackend>();
}

// Tries the same open and lock as a real open, but changes no line settings, and closing gives the
// lock back at once. The answer holds only for that moment. An open refused for any reason other
// than EBUSY, lack of permission included, counts as Absent.
DeviceProbe probeDevice(const QString& device) {
    const int fd = retryOnSignal([&] {
        return ::open(nativePath(device).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    });
    if (fd < 0) {
        return errno == EBUSY ? DeviceProbe::Busy : DeviceProbe::Absent;
    }
    DeviceProbe result = DeviceProbe::Available;
    termios t{};
    // Checked before the lock, so that a plain file is Absent even while another program has it
    // locked.
    if (::tcgetattr(fd, &t) != 0) {
        result = DeviceProbe::Absent; // not a terminal at all
    } else if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        result = DeviceProbe::Busy;
    }
    ::close(fd);
    return result;
}

// COM numbers start at 1 and ttyS numbers at 0, so COM3 becomes /dev/ttyS2.
QString defaultDeviceForPort(quint16 comNumber) {
    return QStringLiteral("/dev/ttyS%1").arg(int(comNumber) - 1);
}

// Truncates the file on opening and fills it in place, then syncs the data, closes the file and
// syncs its folder. Errors up to the close throw; those of the folder step are ignored.
void writeWholeFile(const QString& path, const QByteArray& data) {
    const auto fail = [](int err) {
        throw SerialError(SerialError::Kind::InOut, systemErrorText(err), err);
    };
    const QByteArray native = nativePath(path);
    const int fd = retryOnSignal(
        [&] { return ::open(native.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666); });
    if (fd < 0) {
        // A missing folder is the usual reason the file cannot be created.
        fail(errno == ENOENT ? ENOTDIR : errno);
    }
    qint64 done = 0;
    while (done < data.size()) {
        // A write may be short: if 4 of 10 bytes are taken, the next round starts at offset 4 with
        // 6 left.
        const ssize_t n = ::write(fd, data.constData() + done, size_t(data.size() - done));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            // Saved first, because close() may overwrite errno.
            const int err = errno;
            ::close(fd);
            fail(err);
        }
        done += n;
    }
    // A record names this file once it is written: after a power cut it must not be empty.
    if (::fsync(fd) != 0 && errno != EINVAL) {
        const int err = errno;
        ::close(fd);
        fail(err);
    }
    // Some file systems report a delayed write error only here, so the result counts as part of
    // the write.
    if (::close(fd) != 0) {
        fail(errno);
    }
    // The folder too, for a trace file that is new; failing that leaves it as safe as before.
    const qsizetype slash = native.lastIndexOf('/');
    const QByteArray folder = slash < 0    ? QByteArray(".")
                              : slash == 0 ? QByteArray("/")
                                           : native.left(slash);
    if (const int dir = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

} // namespace tqx
