#include "firmware/firmware_line_reader.h"

#include "firmware/byte_scan.h"

namespace tqx {

namespace {

constexpr char kCr = '\r';
constexpr char kLf = '\n';
constexpr char kCtrlZ = '\x1a';

bool endsLineOrFile(char c) {
    return c == kCr || c == kLf || c == kCtrlZ;
}

// The index of the first CR, LF or Ctrl-Z in p[0..size), or size. All three are below 0x1B,
// which rules out most bytes eight at a time.
qsizetype findLineEnd(const char* p, qsizetype size) {
    qsizetype i = 0;
    for (;;) {
        i += findByteBelow(p + i, size - i, kCtrlZ + 1);
        if (i == size || endsLineOrFile(p[i])) {
            return i;
        }
        ++i;
    }
}

} // namespace

FirmwareLineReader::FirmwareLineReader(ReadChunk read, qint64 chunkSize, qsizetype keepLimit)
    : FirmwareLineReader(NextBlock{}, keepLimit) {
    chunk_.resize(chunkSize > 0 ? chunkSize : 1);
    nextBlock_ = [this, read = std::move(read)] {
        const qint64 got = read(chunk_.data(), chunk_.size());
        return QByteArrayView(chunk_.constData(), got > 0 ? got : 0);
    };
}

FirmwareLineReader::FirmwareLineReader(NextBlock next, qsizetype keepLimit)
    : nextBlock_(std::move(next)), keepLimit_(keepLimit > 0 ? keepLimit : 0) {}

bool FirmwareLineReader::fill() {
    if (pos_ < block_.size()) {
        return true;
    }
    block_ = nextBlock_();
    pos_ = 0;
    return !block_.isEmpty();
}

bool FirmwareLineReader::skipRestOfLine() {
    for (;;) {
        if (!fill()) {
            return false;
        }
        const char* begin = block_.data() + pos_;
        const qsizetype left = block_.size() - pos_;
        const qsizetype n = findLineEnd(begin, left);
        pos_ += n;
        if (n == left) {
            continue;
        }
        const char c = begin[n];
        if (c == kCtrlZ) {
            return true; // left in place: the caller ends the file
        }
        ++pos_;
        if (c == kCr && fill() && block_[pos_] == kLf) {
            ++pos_;
        }
        return true;
    }
}

// The line's last n bytes at begin, after what was carried from blocks before: in place when
// nothing was.
QByteArrayView FirmwareLineReader::joined(const char* begin, qsizetype n) {
    if (carried_.isEmpty()) {
        return {begin, n};
    }
    carried_.append(begin, n);
    return carried_;
}

bool FirmwareLineReader::next(QByteArray& line, LineInfo* info) {
    QByteArrayView view;
    const bool got = next(view, info);
    line.resize(0); // keeps its memory for the next line: no allocation per line
    line.append(view);
    return got;
}

bool FirmwareLineReader::next(QByteArrayView& line, LineInfo* info) {
    line = {};
    if (!carried_.isEmpty()) {
        carried_.resize(0); // keeps its memory for the next long line
    }
    LineInfo local;
    LineInfo& out = info != nullptr ? *info : local;
    out = LineInfo{};
    if (ended_) {
        return false;
    }
    if (skipping_) {
        skipping_ = false;
        if (!skipRestOfLine()) {
            ended_ = true;
            return false;
        }
    }
    if (!fill() || block_[pos_] == kCtrlZ) {
        ended_ = true;
        return false;
    }
    out.number = ++number_;
    for (;;) {
        if (!fill()) {
            ended_ = true; // a last line without a line end
            line = carried_;
            return true;
        }
        const char* begin = block_.data() + pos_;
        qsizetype left = block_.size() - pos_;
        if (keepLimit_ > 0) {
            left = qMin(left, keepLimit_ - carried_.size());
        }
        const qsizetype n = findLineEnd(begin, left);
        pos_ += n;
        if (keepLimit_ > 0 && carried_.size() + n >= keepLimit_) {
            line = joined(begin, n);
            out.truncated = true;
            skipping_ = true;
            return true;
        }
        if (n == left) {
            carried_.append(begin, n); // the line goes on in the next block
            continue;
        }
        const char c = begin[n];
        if (c == kCtrlZ) {
            line = joined(begin, n);
            return true; // left in place: the next call ends the file
        }
        ++pos_;
        if (c == kLf) {
            out.end = LineEnd::LF;
            line = joined(begin, n);
            return true;
        }
        if (pos_ == block_.size()) {
            // The LF that may follow is in the next block, which may take this one's place.
            carried_.append(begin, n);
            out.end = fill() && block_[pos_] == kLf ? LineEnd::CRLF : LineEnd::CR;
            pos_ += out.end == LineEnd::CRLF ? 1 : 0;
            line = carried_;
            return true;
        }
        if (block_[pos_] == kLf) {
            ++pos_;
            out.end = LineEnd::CRLF;
        } else {
            out.end = LineEnd::CR;
        }
        line = joined(begin, n);
        return true;
    }
}

} // namespace tqx
