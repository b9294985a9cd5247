/*
 * Keeps the newest traffic bytes in a ring of two-byte entries, with notes held in a list beside
 * it, and turns both into readable text. The two are joined by a running count of recorded bytes:
 * each note stores the count at which it was made, and entries() uses it to put the note back
 * between the right bytes. formatTrace then works on that flat array alone, opening a section
 * whenever the direction changes and wrapping lines. reset() must set a capacity above 0 before
 * anything is recorded.
 */
#include "serial_trace.h"

#include <algorithm>

namespace tqx {

namespace {

constexpr int kLineWidth = 78;

// The text "ab" becomes the six bytes N a N b N \n. The text itself must hold no '\n', as that
// ends the note for formatTrace; TraceRing::note sees to it by escaping control characters.
void appendNoteEntries(QByteArray& entries, const QByteArray& text) {
    for (char c : text) {
        entries.append(kTraceNote);
        entries.append(c);
    }
    entries.append(kTraceNote);
    entries.append('\n');
}

// "Note: " and the text, cut at blanks into lines of at most kLineWidth characters; the
// lines after the first are indented to the text.
void appendNoteText(QByteArray& out, const QByteArray& text) {
    static const QByteArray head("Note: ");
    const QByteArray indent(head.size(), ' ');
    out.append(head);
    int width = int(head.size());
    bool lineEmpty = true;
    for (const QByteArray& word : text.split(' ')) {
        if (word.isEmpty()) {
            continue;
        }
        QByteArray rest = word;
        while (!rest.isEmpty()) {
            // One column is set aside for the blank before the word unless the line is empty. An
            // empty line has 78 - 6 = 72 columns, so a first word of 100 characters is cut into 72
            // and 28. A word that does not fit behind others first moves to a new line and is cut
            // only if it is too long for that as well.
            const int room = kLineWidth - width - (lineEmpty ? 0 : 1);
            if (rest.size() <= room) {
                if (!lineEmpty) {
                    out.append(' ');
                    ++width;
                }
                out.append(rest);
                width += int(rest.size());
                lineEmpty = false;
                break;
            }
            if (lineEmpty) {
                // A word longer than a line is cut where the line ends.
                out.append(rest.left(room));
                rest.remove(0, room);
            }
            out.append("\r\n");
            out.append(indent);
            width = int(indent.size());
            lineEmpty = true;
        }
    }
}

} // namespace

void TraceRing::reset(int capacity) {
    // A negative capacity becomes 0, which record() and note() take as switched off.
    capacity_ = std::clamp(capacity, 0, kTraceSizeLimit);
    ring_ = QByteArray(capacity_ * 2, '\0');
    next_ = 0;
    count_ = 0;
    recorded_ = 0;
    notes_.clear();
}

void TraceRing::release() {
    reset(0);
}

void TraceRing::record(char direction, const char* data, qsizetype size) {
    if (capacity_ == 0) {
        return;
    }
    char* ring = ring_.data();
    for (qsizetype i = 0; i < size; ++i) {
        ring[next_ * 2] = direction;
        ring[next_ * 2 + 1] = data[i];
        next_ = next_ + 1 == capacity_ ? 0 : next_ + 1;
    }
    // The count stops at the capacity, while recorded_ goes on growing; their difference is the
    // number of bytes overwritten.
    count_ = std::min(capacity_, count_ + size);
    recorded_ += size;
}

void TraceRing::note(const QString& text) {
    if (capacity_ == 0 || notes_.size() >= kTraceNoteLimit) {
        return;
    }
    static const char kHex[] = "0123456789ABCDEF";
    QByteArray plain;
    // The 64th note is replaced by this sentence, and later ones are turned away above.
    if (notes_.size() == kTraceNoteLimit - 1) {
        plain = "Further notes are left out.";
    } else {
        // The cut comes before the escaping, so 400 characters can grow to 1600 bytes when each
        // becomes \xNN.
        for (const QChar c : text.left(kTraceNoteLength)) {
            const char16_t u = c.unicode();
            if (u >= 32 && u <= 126) {
                plain.append(char(u));
            } else if (u <= 0xFF) {
                plain.append("\\x").append(kHex[u >> 4]).append(kHex[u & 15]);
            } else {
                plain.append('?');
            }
        }
    }
    notes_.append({recorded_, plain});
}

QByteArray TraceRing::entries() const {
    // Until the ring is full the oldest entry is in slot 0; afterwards it is the one to be
    // overwritten next. With capacity 4 and 6 bytes recorded, next_ and firstKept are both 2: slot
    // 2 holds byte number 2, the oldest left.
    const qsizetype oldest = count_ < capacity_ ? 0 : next_;
    const qint64 firstKept = recorded_ - count_;
    QByteArray out;
    out.reserve(count_ * 2);
    auto note = notes_.cbegin();
    // Entry i of the ring (0 = oldest kept) was recorded as number firstKept + i.
    const auto notesUpTo = [&](qint64 position) {
        for (; note != notes_.cend() && note->at <= position; ++note) {
            appendNoteEntries(out, note->text);
        }
    };
    // The entries go in runs between notes, each run in at most two pieces of the ring.
    qsizetype i = 0;
    while (i < count_) {
        notesUpTo(firstKept + i);
        // notesUpTo has passed all notes at or before entry i, so the next one lies beyond it and
        // the run is never empty.
        const qsizetype end = note == notes_.cend()
                                  ? count_
                                  : qsizetype(std::min<qint64>(count_, note->at - firstKept));
        while (i < end) {
            const qsizetype slot = (oldest + i) % capacity_;
            const qsizetype run = std::min(end - i, capacity_ - slot);
            out.append(ring_.constData() + slot * 2, run * 2);
            i += run;
        }
    }
    // Notes made after the last byte, or with no bytes recorded at all, are written here.
    notesUpTo(recorded_);
    return out;
}

namespace {

// Output gathered on the stack and handed on in runs: a trace is mostly single characters,
// and appending each alone cost more than the rest of a load's own work.
class RunWriter {
public:
    explicit RunWriter(QByteArray& out) : out_(out) {}
    ~RunWriter() { flush(); }
    RunWriter(const RunWriter&) = delete;
    RunWriter& operator=(const RunWriter&) = delete;

    void put(char c) {
        if (used_ == sizeof buffer_) {
            flush();
        }
        buffer_[used_++] = c;
    }
    void put(const char* text) {
        for (; *text; ++text) {
            put(*text);
        }
    }
    // The whole output so far, for what is written straight into it.
    QByteArray& whole() {
        // Buffered characters must go first, or text appended directly would land ahead of them.
        flush();
        return out_;
    }

private:
    void flush() {
        out_.append(buffer_, used_);
        used_ = 0;
    }

    QByteArray& out_;
    char buffer_[4096];
    qsizetype used_ = 0;
};

} // namespace

QByteArray formatTrace(const QByteArray& entries) {
    static const char kHex[] = "0123456789ABCDEF";
    QByteArray out;
    out.reserve(entries.size() + entries.size() / 2);
    RunWriter writer(out);
    char section = 0;
    int width = 0;
    QByteArray noteText;
    for (qsizetype i = 0; i + 1 < entries.size(); i += 2) {
        const char direction = entries[i];
        const auto byte = static_cast<unsigned char>(entries[i + 1]);
        if (direction == kTraceNote) {
            if (byte != '\n') {
                if (byte >= 32 && byte <= 126) {
                    noteText.append(char(byte));
                } else {
                    noteText.append('[')
                        .append(kHex[byte >> 4])
                        .append(kHex[byte & 15])
                        .append(']');
                }
                continue;
            }
            // Consecutive notes are parted by a line end, a note after traffic by a blank line. As
            // the section becomes kTraceNote, traffic after a note gets a new header even if its
            // direction is unchanged.
            if (section != 0) {
                writer.put(section == kTraceNote ? "\r\n" : "\r\n\r\n");
            }
            appendNoteText(writer.whole(), noteText);
            noteText.clear();
            section = kTraceNote;
            continue;
        }
        if (direction != section) {
            if (section != 0) {
                writer.put("\r\n\r\n");
            }
            writer.put(direction == kTraceSent ? "Transmit: \r\n" : "Receive: \r\n");
            section = direction;
            width = 0;
        }
        // A blank counts as not plain and shows as [20], unlike in notes, where blanks are needed
        // for wrapping.
        const bool plain = byte >= 33 && byte <= 126;
        const int itemWidth = plain ? 1 : 4;
        // An item moves to the next line whole: at width 75 a [0D] would reach 79, so the line
        // ends first.
        if (width + itemWidth > kLineWidth) {
            writer.put('\r');
            writer.put('\n');
            width = 0;
        }
        width += itemWidth;
        if (plain) {
            writer.put(char(byte));
        } else {
            writer.put('[');
            writer.put(kHex[byte >> 4]);
            writer.put(kHex[byte & 15]);
            writer.put(']');
        }
    }
    // The writer's destructor runs only after the return value has been formed, too late to rely
    // on for the last run.
    writer.whole(); // all in out before it is handed back
    return out;
}

} // namespace tqx
