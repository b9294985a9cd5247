// The record of the traffic on an open port and the text of its trace file.
// TraceRing keeps the newest `capacity` two-byte entries (direction code, byte), and beside
// them a few notes (a connection made, what was agreed, why it ended) that a long load cannot
// push out; formatTrace turns entries, oldest first, into the file's text and depends on
// nothing else.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

namespace tqx {

inline constexpr char kTraceSent = 'T';
inline constexpr char kTraceReceived = 'R';
// A note's characters, each an entry of this direction, ended by an entry holding '\n'.
inline constexpr char kTraceNote = 'N';
inline constexpr int kTraceSizeLimit = 4000000;
inline constexpr int kTraceNoteLimit = 64;   // notes an opening keeps; the last says so
inline constexpr int kTraceNoteLength = 400; // characters a note keeps

class TraceRing {
public:
    // A fresh, empty ring; capacity 0 records nothing.
    void reset(int capacity);
    void release();
    void record(char direction, const char* data, qsizetype size);
    // A line of text placed among the bytes where it happened; characters outside printable
    // ASCII are kept as \xNN. Nothing when the capacity is 0.
    void note(const QString& text);
    bool isEmpty() const { return count_ == 0 && notes_.isEmpty(); }
    // All entries from the oldest to the newest, two bytes each, notes among them where they
    // were made (before the oldest byte kept, when that has been overwritten since).
    QByteArray entries() const;

private:
    struct Note {
        qint64 at = 0; // bytes recorded before it
        QByteArray text;
    };

    QByteArray ring_;
    qsizetype capacity_ = 0; // in entries
    qsizetype next_ = 0;     // entry written next
    qsizetype count_ = 0;
    qint64 recorded_ = 0; // entries ever recorded since the reset
    QList<Note> notes_;
};

// Sections under "Transmit: " / "Receive: " headers, printable bytes as themselves and all
// others as [XX]; each note on lines of its own after "Note: "; lines of at most 78
// characters, CR LF line ends and none after the end.
QByteArray formatTrace(const QByteArray& entries);

} // namespace tqx
