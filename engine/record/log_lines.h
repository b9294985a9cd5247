// The load log read line by line, the one way both the shipper and the report read it.
//
// A record is well under a kilobyte; a line longer than kMaxLogLine is damage, not a record,
// and is skipped whole (its number told) while never more than that much of it is held.
// Only lines with their line end count: the bytes after the last one are a record still
// being written, or the remains of one cut short, and the reader stops before them.
#pragma once

#include "record/load_row.h"

#include <QByteArray>
#include <QStringList>
#include <optional>

namespace tqx {

inline constexpr qint64 kMaxLogLine = 1024 * 1024;

struct LogLine {
    qint64 number = 0;    // 1 for the file's first line
    QByteArray text;      // without its line end, trimmed; empty when too long
    bool tooLong = false; // over kMaxLogLine: skipped
};

// One line as every reader takes it: its record, when it holds one, and what to tell of it
// ("<file>, line N: ..."), in the same words for the shipper and the report.
struct LoadLineReading {
    std::optional<ParsedLoadLine> record; // none: an empty line, or one skipped
    bool skipped = false;                 // not a record (too long, or refused)
    QStringList notes;
};
LoadLineReading readLoadLine(const LogLine& line, const QString& file);

class LogLineReader {
public:
    // Reads the open file fd from offset on; linesBefore is the number of the line before it.
    LogLineReader(int fd, qint64 offset, qint64 linesBefore);

    // The next whole line that ends before end; false when there is none (yet). Reading takes
    // a shared lock on the file, so that no record is read half-appended. A read error is
    // errno, in error().
    bool next(qint64 end, LogLine& line);

    qint64 offset() const { return offset_; } // just past the last line returned
    qint64 lines() const { return lines_; }   // the number of that line
    int error() const { return error_; }

private:
    bool fill(qint64 end);

    int fd_;
    qint64 offset_;
    qint64 lines_;
    QByteArray buffer_; // file bytes from offset_ on (or from skipFrom_ while skipping)
    qint64 readTo_;     // the file offset just past buffer_
    bool skipping_ = false;
    int error_ = 0;
};

} // namespace tqx
