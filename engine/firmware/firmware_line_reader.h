// Splitting a firmware file's bytes into lines, however the bytes arrive in chunks.
//
// A line ends at CR, at CR LF (the LF belongs to the line end) or at an LF that does not
// follow a CR, so files with Unix line ends read as the lines they hold. The file ends at its
// physical end or at the first Ctrl-Z; nothing after a Ctrl-Z is read. A last line without a
// line end is still a line. Memory stays bounded by one chunk plus the keep limit.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <functional>

namespace tqx {

class FirmwareLineReader {
public:
    // Fills buf with up to max bytes; returns how many, 0 at the physical end. Throws on error.
    using ReadChunk = std::function<qint64(char* buf, qint64 max)>;
    // The next block of bytes, empty at the physical end; the block before it need not stay
    // valid once this is called. Throws on error.
    using NextBlock = std::function<QByteArrayView()>;

    enum class LineEnd { None, CR, CRLF, LF }; // None: last line without a line end
    struct LineInfo {
        qint64 number = 0; // 1-based line number
        LineEnd end = LineEnd::None;
        bool truncated =
            false; // the line reached the keep limit; `line` holds only its first bytes
    };

    // keepLimit: the most bytes of one line kept in memory (0 = no limit). When a line reaches
    // it, next() returns at once with truncated=true; the following next() skips the rest of
    // that line.
    explicit FirmwareLineReader(ReadChunk read, qint64 chunkSize = 64 * 1024,
                                qsizetype keepLimit = 0);
    // Reads blocks someone else holds: no copy into a chunk of its own.
    explicit FirmwareLineReader(NextBlock next, qsizetype keepLimit = 0);
    FirmwareLineReader(const FirmwareLineReader&) = delete;
    FirmwareLineReader& operator=(const FirmwareLineReader&) = delete;

    // The next line without its line end; false when the file has ended (no byte left, or a
    // Ctrl-Z is next), and from then on.
    bool next(QByteArray& line, LineInfo* info = nullptr);
    // The same without a copy: `line` stays valid until the next call.
    bool next(QByteArrayView& line, LineInfo* info = nullptr);

private:
    bool fill();           // false at the physical end
    bool skipRestOfLine(); // false when the file ended inside it
    QByteArrayView joined(const char* begin, qsizetype n);
    NextBlock nextBlock_;
    QByteArray chunk_; // the ReadChunk's buffer, which nextBlock_ fills
    QByteArrayView block_;
    QByteArray carried_; // a line that began in a block before this one
    qsizetype keepLimit_;
    qsizetype pos_ = 0;
    qint64 number_ = 0;
    bool skipping_ = false;
    bool ended_ = false;
};

} // namespace tqx
