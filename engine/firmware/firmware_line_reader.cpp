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
    : read_(std::move(read)), chunkSize_(chunkSize > 0 ? chunkSize : 1),
      keepLimit_(keepLimit > 0 ? keepLimit : 0) {}

bool FirmwareLineReader::fill() {
    if (pos_ < chunk_.size()) {
        return true;
    }
    chunk_.resize(chunkSize_);
    const qint64 got = read_(chunk_.data(), chunkSize_);
    chunk_.resize(got > 0 ? got : 0);
    pos_ = 0;
    return got > 0;
}

bool FirmwareLineReader::skipRestOfLine() {
    for (;;) {
        if (!fill()) {
            return false;
        }
        const char* begin = chunk_.constData() + pos_;
        const qsizetype left = chunk_.size() - pos_;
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
        if (c == kCr && fill() && chunk_.at(pos_) == kLf) {
            ++pos_;
        }
        return true;
    }
}

bool FirmwareLineReader::next(QByteArray& line, LineInfo* info) {
    line.resize(0); // keeps its memory for the next line: no allocation per line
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
    if (!fill() || chunk_.at(pos_) == kCtrlZ) {
        ended_ = true;
        return false;
    }
    out.number = ++number_;
    for (;;) {
        if (!fill()) {
            ended_ = true; // a last line without a line end
            return true;
        }
        const char* begin = chunk_.constData() + pos_;
        qsizetype left = chunk_.size() - pos_;
        if (keepLimit_ > 0) {
            left = qMin(left, keepLimit_ - line.size());
        }
        const qsizetype n = findLineEnd(begin, left);
        line.append(begin, n);
        pos_ += n;
        if (keepLimit_ > 0 && line.size() >= keepLimit_) {
            out.truncated = true;
            skipping_ = true;
            return true;
        }
        if (n == left) {
            continue; // the line goes on in the next chunk
        }
        const char c = begin[n];
        if (c == kCtrlZ) {
            return true; // left in place: the next call ends the file
        }
        ++pos_;
        if (c == kLf) {
            out.end = LineEnd::LF;
        } else if (fill() && chunk_.at(pos_) == kLf) {
            ++pos_;
            out.end = LineEnd::CRLF;
        } else {
            out.end = LineEnd::CR;
        }
        return true;
    }
}

} // namespace tqx
