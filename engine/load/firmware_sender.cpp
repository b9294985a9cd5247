#include "load/firmware_sender.h"

#include "firmware/file_error.h"
#include "firmware/sha256.h"
#include "load/load_state.h"
#include "settings/loader_settings.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tqx {

QString fileErrorMessage(int systemError) {
    switch (systemError) {
    case ENOENT:
        return QStringLiteral("File not found");
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
        return QStringLiteral("Invalid filename");
    case EMFILE:
    case ENFILE:
        return QStringLiteral("Too many open files");
    case EACCES:
    case EPERM:
        return QStringLiteral("File access denied");
    default:
        return QStringLiteral("I/O error %1").arg(systemError);
    }
}

namespace {

using u128 = unsigned __int128;
constexpr u128 kTwo63 = u128(1) << 63;
constexpr u128 kTwo64 = u128(1) << 64;

int bitLength(u128 v) {
    int n = 0;
    while (v != 0) {
        v >>= 1;
        ++n;
    }
    return n;
}

// value >> shift, rounded to nearest, ties to even; shift >= 1.
u128 shiftRoundEven(u128 value, int shift) {
    if (shift >= 128) {
        return 0;
    }
    const u128 kept = value >> shift;
    const u128 rest = value - (kept << shift);
    const u128 half = u128(1) << (shift - 1);
    if (rest > half || (rest == half && (kept & 1) != 0)) {
        return kept + 1;
    }
    return kept;
}

// A positive binary floating-point value significand * 2^exponent with a 64-bit significand.
struct Extended {
    u128 significand; // 2^63 <= significand < 2^64
    int exponent;
};

// Brings a positive integer times 2^exponent to a 64-bit significand, rounding to even.
Extended normalise(u128 value, int exponent) {
    const int excess = bitLength(value) - 64;
    if (excess > 0) {
        value = shiftRoundEven(value, excess);
        exponent += excess;
        if (value == kTwo64) {
            value = kTwo63;
            ++exponent;
        }
    } else if (excess < 0) {
        value <<= -excess;
        exponent += excess;
    }
    return {value, exponent};
}

// numerator / denominator rounded to a 64-bit significand; both positive and below 2^63.
Extended divide(quint64 numerator, quint64 denominator) {
    // Scale so that the quotient has 64 or 65 bits, then keep 64 of them, rounding on the
    // exact remainder. The scaled numerator stays below 2^128.
    const int scale = 64 - bitLength(numerator) + bitLength(denominator);
    const u128 scaled = u128(numerator) << scale;
    u128 quotient = scaled / denominator;
    u128 remainder = scaled % denominator;
    int exponent = -scale;
    if (quotient >= kTwo64) {
        const bool lowBit = (quotient & 1) != 0;
        quotient >>= 1;
        ++exponent;
        // The bit shifted out is worth half the divisor in the remainder's scale.
        remainder = lowBit ? remainder + denominator : remainder;
        // Compare remainder / (2 * denominator) with one half.
        if (remainder > denominator || (remainder == denominator && (quotient & 1) != 0)) {
            ++quotient;
        }
    } else if (2 * remainder > denominator ||
               (2 * remainder == denominator && (quotient & 1) != 0)) {
        ++quotient;
    }
    if (quotient == kTwo64) {
        quotient = kTwo63;
        ++exponent;
    }
    return {quotient, exponent};
}

} // namespace

int progressPercent(qint64 counted, qint64 size) {
    if (size <= 0) {
        return 100;
    }
    if (counted <= 0) {
        return 0;
    }
    const Extended ratio = divide(quint64(counted), quint64(size));
    const Extended percent = normalise(ratio.significand * 100, ratio.exponent);
    if (percent.exponent >= 0) {
        return INT_MAX; // at least 2^63: far beyond any gauge
    }
    const u128 whole = shiftRoundEven(percent.significand, -percent.exponent);
    return whole > u128(INT_MAX) ? INT_MAX : int(whole);
}

int GaugeFigure::at(qint64 counted) {
    if (percent_ >= 0 && counted < recountFrom_) {
        return percent_;
    }
    percent_ = progressPercent(counted, size_);
    // Below (percent + 1/2) * size / 100 the figure rounds down to percent; the margin of a
    // byte is far beyond the rounding's error for any size below 2^40.
    recountFrom_ = 0;
    if (size_ > 0 && size_ < (qint64(1) << 40) && percent_ < (1 << 20)) {
        recountFrom_ = qint64(u128(size_) * u128(2 * percent_ + 1) / 200) - 1;
    }
    return percent_;
}

namespace {

constexpr qsizetype kNeverFits = TSerialPort::kOutSize; // with its CR, never fits the buffer

// The transmission keeps at most kSendHighWater bytes ahead of the line (a single longer
// line goes alone), so that what follows the device's error answer stays about 1 KiB. It
// sleeps until the line has carried that down to kSendLowWater and then refills in one batch:
// one wake-up and one write for several lines, while the low-water bytes keep the line busy
// through the wake-up (22 ms of them at 115200 bit/s).
constexpr int kSendHighWater = 1024;
constexpr int kSendLowWater = 256;
// A wait ends at its low-water mark or at a port event; this only bounds how late the
// sender notices a stop that came by another way (Ctrl-C, a stalled transfer).
constexpr int kSendWaitMs = 500;
// How often a load looks whether its file has changed (a system call each time).
constexpr int kChangeLookMs = 200;

QString displayName(const QByteArray& name) {
    return QString::fromLocal8Bit(name);
}

QString notRegularMessage(const QByteArray& name) {
    return QStringLiteral("%1 is not a regular file").arg(displayName(name));
}

QString noLinesMessage(const QByteArray& name) {
    return QStringLiteral("The firmware file %1 holds no lines").arg(displayName(name));
}

// Opens without following the file into anything that could block: a FIFO or a device would
// wait in open() or read() for a writer that may never come.
int openForReading(const QByteArray& name) {
    int fd = -1;
    do {
        fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// The firmware file as it was when it was opened: reads stop at the size measured then, and
// a change of its size or modification time is an error. Closed when it goes out of scope.
class FirmwareFile {
public:
    explicit FirmwareFile(const QByteArray& name) {
        // Look before opening: opening a device can have effects of its own.
        struct stat st {};
        if (::stat(name.constData(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
            throw FileError(EINVAL, notRegularMessage(name));
        }
        fd_ = openForReading(name);
        if (fd_ < 0) {
            throw FileError(errno);
        }
        if (::fstat(fd_, &st) != 0) {
            const int err = errno;
            ::close(fd_);
            throw FileError(err);
        }
        if (S_ISDIR(st.st_mode)) {
            ::close(fd_);
            // What a folder given as the firmware file has always reported.
            throw FileError(EISDIR, fileErrorMessage(EACCES));
        }
        if (!S_ISREG(st.st_mode)) {
            ::close(fd_);
            throw FileError(EINVAL, notRegularMessage(name));
        }
        start_ = st;
    }
    ~FirmwareFile() { ::close(fd_); }
    FirmwareFile(const FirmwareFile&) = delete;
    FirmwareFile& operator=(const FirmwareFile&) = delete;

    qint64 size() const { return qint64(start_.st_size); }
    qint64 consumed() const { return consumed_; }

    // Up to max bytes of what is left of the measured size; 0 at its end.
    qint64 read(char* buf, qint64 max) {
        const qint64 wanted = qMin(max, size() - consumed_);
        if (wanted <= 0) {
            return 0;
        }
        for (;;) {
            const ssize_t got = ::read(fd_, buf, size_t(wanted));
            if (got >= 0) {
                // A write that is seen by a read has already stamped the file.
                throwIfChanged();
                consumed_ += got;
                hash_.addData(buf, qint64(got));
                return got;
            }
            if (errno != EINTR) {
                throw FileError(errno);
            }
        }
    }

    // The bytes read so far are checked by read() itself; this only ends the load soon after
    // a change rather than at the next read, at one look every kChangeLookMs.
    void throwIfChangedLately() {
        const auto now = std::chrono::steady_clock::now();
        if (now >= nextLook_) {
            nextLook_ = now + std::chrono::milliseconds(kChangeLookMs);
            throwIfChanged();
        }
    }

    void throwIfChanged() const {
        struct stat now {};
        if (::fstat(fd_, &now) != 0) {
            throw FileError(errno);
        }
        if (now.st_size != start_.st_size || now.st_mtim.tv_sec != start_.st_mtim.tv_sec ||
            now.st_mtim.tv_nsec != start_.st_mtim.tv_nsec) {
            throw FileError(EAGAIN,
                            QStringLiteral("The firmware file changed while it was being sent"));
        }
    }

    // Reads what is left of the measured size into the hash only.
    void readRestForHash() {
        char buf[64 * 1024];
        while (read(buf, sizeof buf) > 0) {
        }
    }

    QByteArray sha256Hex() { return consumed_ > 0 ? hash_.result().toHex() : QByteArray(); }

private:
    int fd_ = -1;
    struct stat start_ {};
    qint64 consumed_ = 0;
    std::chrono::steady_clock::time_point nextLook_{};
    Sha256 hash_;
};

// The end of the data in either format: an S7, S8 or S9 record, or the Intel HEX end record.
bool isTerminationRecord(const QByteArray& line) {
    if (line.size() >= 2 && (line[0] == 'S' || line[0] == 's') && line[1] >= '7' &&
        line[1] <= '9') {
        return true;
    }
    return line.size() >= 9 && line[0] == ':' && line[7] == '0' && line[8] == '1';
}

QString longLineMessage(qint64 number) {
    return QStringLiteral("Line %1 of the firmware file is %2 bytes or longer and cannot be "
                          "sent - please see Help")
        .arg(number)
        .arg(kNeverFits);
}

} // namespace

QString firmwareFileRefusal() {
    const QByteArray& name = FirmwareFileName;
    struct stat st {};
    if (name.isEmpty() || ::stat(name.constData(), &st) != 0) {
        return {}; // missing: reported where it always was
    }
    if (!S_ISREG(st.st_mode)) {
        return notRegularMessage(name);
    }
    if (st.st_size == 0) {
        return noLinesMessage(name); // the load sends no more than the size it finds
    }
    const int fd = openForReading(name);
    if (fd < 0) {
        return {}; // unreadable: the transmission reports it
    }
    char first = 0;
    ssize_t got;
    do {
        got = ::read(fd, &first, 1);
    } while (got < 0 && errno == EINTR);
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    if (!regular) {
        return notRegularMessage(name);
    }
    if (got == 0 || (got == 1 && first == '\x1a')) {
        return noLinesMessage(name);
    }
    return {};
}

namespace {
qint64 lineEndLength(FirmwareLineReader::LineEnd end) {
    switch (end) {
    case FirmwareLineReader::LineEnd::CRLF:
        return 2;
    case FirmwareLineReader::LineEnd::CR:
    case FirmwareLineReader::LineEnd::LF:
        return 1;
    case FirmwareLineReader::LineEnd::None:
        break;
    }
    return 0;
}
} // namespace

void SendFirmwareFile(TSerialPort& port, TransmissionReport& report,
                      const std::function<void(const TransferProgress&)>& progress) {
    report = TransmissionReport{};
    FirmwareFile file(FirmwareFileName);
    FirmwareLineReader reader([&file](char* buf, qint64 max) { return file.read(buf, max); },
                              64 * 1024, kNeverFits);
    // The hash is the report's even when the transmission ends by an exception.
    struct HashOnExit {
        TransmissionReport& report;
        FirmwareFile& file;
        ~HashOnExit() { report.sha256 = file.sha256Hex(); }
    } hashOnExit{report, file};

    TransferProgress state;
    state.size = file.size();
    GaugeFigure gauge(state.size);
    QByteArray batch; // lines read and not yet handed to the port, each with its "\r"
    batch.reserve(kSendHighWater + kNeverFits);
    qint64 batchLines = 0;
    bool batchEnds = false; // the batch holds a termination record
    int room = kSendHighWater - port.PendingOutputCount();
    const auto sendBatch = [&] {
        if (batch.isEmpty()) {
            return;
        }
        file.throwIfChangedLately();
        port.SendText(batch);
        state.bytes += batch.size();
        state.lines += batchLines;
        report.linesSent = state.lines;
        report.bytesSent = state.bytes;
        report.terminationSent = report.terminationSent || batchEnds;
        batch.resize(0);
        batchLines = 0;
        batchEnds = false;
        if (progress) {
            progress(state);
        }
    };

    QByteArray line;
    FirmwareLineReader::LineInfo info;
    bool stopped = false;
    while (reader.next(line, &info)) {
        state.counted += line.size() + 2;
        state.fileBytes += line.size() + lineEndLength(info.end);
        state.percent = gauge.at(state.counted);
        if (ProgressMeter != nullptr) {
            ProgressMeter->setProgress(state.percent);
        }
        if (!AbortSend && !batch.isEmpty() && batch.size() + line.size() + 1 > room) {
            // Full: hand the batch on, then sleep until the line has carried it down to the
            // low-water mark (or the device has said something).
            sendBatch();
            int pending = 0;
            do {
                pending = port.WaitForPendingAtMostOrEvent(kSendLowWater, kSendWaitMs);
            } while (pending > kSendLowWater && !AbortSend);
            room = kSendHighWater - pending;
        }
        if (AbortSend) {
            if (progress) {
                progress(state); // counted on the gauge, but not sent
            }
            stopped = true;
            break;
        }
        if (info.truncated) {
            sendBatch(); // what came before it goes out, as far as the port takes it
            throw FileError(EFBIG, longLineMessage(info.number));
        }
        batchEnds = batchEnds || isTerminationRecord(line);
        batch.append(line);
        batch.append('\r');
        ++batchLines;
    }
    if (!stopped) {
        sendBatch();
        if (state.lines == 0) {
            // Sending nothing would leave the device waiting for a file for ever.
            throw FileError(ENODATA, noLinesMessage(FirmwareFileName));
        }
        file.readRestForHash();
        file.throwIfChanged();
        return;
    }
    report.stoppedEarly = true;
    if (!report.deviceRestarted) {
        return;
    }
    // The device restarted before the end: harmless only when nothing it needs was left.
    report.onlyTrailingLeft = report.terminationSent;
    if (!report.onlyTrailingLeft) {
        try {
            bool trailing = line.isEmpty();
            while (trailing && reader.next(line, &info)) {
                trailing = line.isEmpty() && !info.truncated;
            }
            report.onlyTrailingLeft = trailing;
        } catch (const std::exception&) {
            report.onlyTrailingLeft = false; // what is left cannot be told: not harmless
        }
    }
}

} // namespace tqx
