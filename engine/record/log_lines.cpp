/*
 * Reads an open log in chunks, cuts the bytes into lines and turns a line into a record, or into
 * notes on why it is none. LogLineReader::next serves lines from its buffer and calls fill when no
 * line end is held; readLoadLine then hands the text to parseLoadLine. Reading is by pread at
 * offsets the reader keeps itself, so the descriptor's own position is neither used nor moved.
 */
#include "record/log_lines.h"

#include <algorithm>
#include <cerrno>
#include <sys/file.h>
#include <unistd.h>

namespace tqx {

namespace {

constexpr qint64 kChunk = 256 * 1024;

struct SharedLock {
    int fd;
    explicit SharedLock(int f) : fd(f) {
        while (::flock(fd, LOCK_SH) != 0 && errno == EINTR) {
        }
    }
    ~SharedLock() { ::flock(fd, LOCK_UN); }
};

} // namespace

LogLineReader::LogLineReader(int fd, qint64 offset, qint64 linesBefore)
    : fd_(fd), offset_(offset), lines_(linesBefore), readTo_(offset) {}

bool LogLineReader::fill(qint64 end) {
    const qint64 want = std::min(kChunk, end - readTo_);
    if (want <= 0) {
        return false;
    }
    const qsizetype had = buffer_.size();
    buffer_.resize(had + want);
    ssize_t n = -1;
    {
        const SharedLock lock(fd_);
        do {
            n = ::pread(fd_, buffer_.data() + had, size_t(want), off_t(readTo_));
        } while (n < 0 && errno == EINTR);
    }
    if (n <= 0) {
        // Zero bytes is the end of the file, not an error, and clears an earlier one.
        error_ = n < 0 ? errno : 0;
        buffer_.truncate(had);
        return false;
    }
    buffer_.truncate(had + n);
    readTo_ += n;
    return true;
}

bool LogLineReader::next(qint64 end, LogLine& line) {
    for (;;) {
        const qsizetype at = buffer_.indexOf('\n');
        if (at >= 0) {
            line.number = ++lines_;
            line.tooLong = skipping_ || at > kMaxLogLine;
            line.text = line.tooLong ? QByteArray()
                                     : QByteArrayView(buffer_).first(at).trimmed().toByteArray();
            // The buffer ends at readTo_, so its start is found by counting back. With readTo_
            // 1000, 300 bytes held and the line end at 99, the next line starts at 800. This holds
            // as well when the front of a long line was dropped.
            offset_ = readTo_ - buffer_.size() + at + 1;
            buffer_.remove(0, at + 1);
            skipping_ = false;
            return true;
        }
        if (buffer_.size() > kMaxLogLine) {
            // Too long to be a record: only its end is still looked for.
            skipping_ = true;
            // offset_ still names the start of the long line, so a reader that stops before its
            // end begins there again.
            buffer_.clear();
        }
        if (!fill(end)) {
            return false;
        }
    }
}

LoadLineReading readLoadLine(const LogLine& line, const QString& file) {
    LoadLineReading reading;
    const auto note = [&](const QString& text) {
        reading.notes << QStringLiteral("%1, line %2: %3").arg(file).arg(line.number).arg(text);
    };
    if (line.tooLong) {
        reading.skipped = true;
        note(QStringLiteral("skipped, longer than %1 bytes (no record is).").arg(kMaxLogLine));
        return reading;
    }
    // An empty line is neither a record nor skipped, but it has its number.
    if (line.text.isEmpty()) {
        return reading;
    }
    ParsedLoadLine parsed = parseLoadLine(line.text);
    if (!parsed.ok) {
        reading.skipped = true;
        note(QStringLiteral("skipped, %1.").arg(parsed.problem));
        return reading;
    }
    if (parsed.skipped > 0) {
        note(QStringLiteral("the first %1 bytes are the rest of a record cut short; skipped them, "
                            "read the record after them.")
                 .arg(parsed.skipped));
    }
    for (const QString& text : parsed.notes) {
        note(text + QLatin1Char('.'));
    }
    reading.record = std::move(parsed);
    return reading;
}

} // namespace tqx
