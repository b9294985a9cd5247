#include "load/firmware_sender.h"

#include "firmware/file_error.h"
#include "firmware/firmware_image.h"
#include "hashing/sha256.h"
#include "load/load_state.h"
#include "settings/loader_settings.h"

#include <climits>

namespace tqx {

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

QString displayName(const QByteArray& name) {
    return QString::fromLocal8Bit(name);
}

QString noLinesMessage(const QByteArray& name) {
    return QStringLiteral("The firmware file %1 holds no lines").arg(displayName(name));
}

// The private copy as the transmission reads it: once, from the start, hashing what it hands
// on, so that the report says exactly what went out.
class ImageSource {
public:
    explicit ImageSource(const FirmwareImage& image) : reader_(image), size_(image.size()) {}

    qint64 size() const { return size_; }
    qint64 read(char* buf, qint64 max) {
        const qint64 got = reader_.read(buf, max);
        consumed_ += got;
        hash_.addData(buf, got);
        return got;
    }
    void readRestForHash() {
        char buf[64 * 1024];
        while (read(buf, sizeof buf) > 0) {
        }
    }
    QByteArray sha256Hex() { return consumed_ > 0 ? hash_.result().toHex() : QByteArray(); }

private:
    FirmwareImageReader reader_;
    qint64 size_ = 0;
    qint64 consumed_ = 0;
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

QString firmwareImageRefusal(const FirmwareImage& image) {
    char first = 0;
    if (image.size() == 0 || (image.readAt(0, &first, 1) == 1 && first == '\x1a')) {
        return noLinesMessage(FirmwareFileName);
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

void SendFirmwareFile(TSerialPort& port, const FirmwareImage& image, TransmissionReport& report,
                      const std::function<void(const TransferProgress&)>& progress) {
    report = TransmissionReport{};
    ImageSource file(image);
    FirmwareLineReader reader([&file](char* buf, qint64 max) { return file.read(buf, max); },
                              64 * 1024, kNeverFits);
    // The hash is the report's even when the transmission ends by an exception.
    struct HashOnExit {
        TransmissionReport& report;
        ImageSource& file;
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
