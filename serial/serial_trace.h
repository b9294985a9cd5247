// The record of the traffic on an open port and the text of its trace file.
// TraceRing keeps the newest `capacity` two-byte entries (direction code, byte); formatTrace
// turns entries, oldest first, into the file's text and depends on nothing else.
#pragma once

#include <QByteArray>

namespace tqx {

inline constexpr char kTraceSent = 'T';
inline constexpr char kTraceReceived = 'R';
inline constexpr int kTraceSizeLimit = 4000000;

class TraceRing {
public:
    // A fresh, empty ring; capacity 0 records nothing.
    void reset(int capacity);
    void release();
    void record(char direction, const char* data, qsizetype size);
    bool isEmpty() const { return count_ == 0; }
    // All entries from the oldest to the newest, two bytes each.
    QByteArray entries() const;

private:
    QByteArray ring_;
    qsizetype capacity_ = 0; // in entries
    qsizetype next_ = 0;     // entry written next
    qsizetype count_ = 0;
};

// Sections under "Transmit: " / "Receive: " headers, printable bytes as themselves and all
// others as [XX], lines of at most 78 characters, CR LF line ends and none after the end.
QByteArray formatTrace(const QByteArray& entries);

} // namespace tqx
