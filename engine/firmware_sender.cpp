#include "firmware_sender.h"

#include "file_error.h"
#include "load_state.h"
#include "loader_settings.h"

#include <cerrno>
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

namespace {

// The firmware file, open for reading by bytes, closed when it goes out of scope.
class FirmwareFile {
public:
    explicit FirmwareFile(const QByteArray& name) {
        do {
            fd_ = ::open(name.constData(), O_RDONLY | O_CLOEXEC);
        } while (fd_ < 0 && errno == EINTR);
        if (fd_ < 0) {
            throw FileError(errno);
        }
        struct stat st {};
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
        size_ = S_ISREG(st.st_mode) ? qint64(st.st_size) : 0;
    }
    ~FirmwareFile() { ::close(fd_); }
    FirmwareFile(const FirmwareFile&) = delete;
    FirmwareFile& operator=(const FirmwareFile&) = delete;

    qint64 size() const { return size_; }

    qint64 read(char* buf, qint64 max) {
        for (;;) {
            const ssize_t got = ::read(fd_, buf, size_t(max));
            if (got >= 0) {
                return got;
            }
            if (errno != EINTR) {
                throw FileError(errno);
            }
        }
    }

private:
    int fd_ = -1;
    qint64 size_ = 0;
};

} // namespace

void SendFirmwareFile(TSerialPort& port,
                      const std::function<void(const TransferProgress&)>& progress) {
    constexpr int kThrottleLimit = 1024;
    constexpr int kThrottleWaitMs = 110; // the longest a one-tick wait could take

    FirmwareFile file(FirmwareFileName);
    FirmwareLineReader reader([&file](char* buf, qint64 max) { return file.read(buf, max); });
    TransferProgress state;
    state.size = file.size();
    QByteArray line;
    while (reader.next(line)) {
        state.counted += line.size() + 2;
        state.percent = progressPercent(state.counted, state.size);
        if (ProgressMeter != nullptr) {
            ProgressMeter->setProgress(state.percent);
        }
        if (AbortSend) {
            if (progress) {
                progress(state);
            }
            break; // counted on the gauge, but not sent
        }
        line.append('\r');
        port.SendText(line);
        state.bytes += line.size();
        ++state.lines;
        if (progress) {
            progress(state);
        }
        while (port.PendingOutputCount() > kThrottleLimit && !AbortSend) {
            port.WaitForPendingAtMost(kThrottleLimit, kThrottleWaitMs);
        }
    }
}

} // namespace tqx
