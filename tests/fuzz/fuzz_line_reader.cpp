// The firmware line reader, fed in random chunks and with a random keep limit, must give the
// same lines as a plain whole-buffer splitter.
#include "firmware/firmware_line_reader.h"

#include <QList>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fuzzer/FuzzedDataProvider.h>

using tqx::FirmwareLineReader;

namespace {

struct Line {
    QByteArray text;
    FirmwareLineReader::LineInfo info;
};

// The rules, read straight off: cut at the first Ctrl-Z; CR, CR LF or a lone LF end a line;
// a line that reaches the keep limit keeps its first keepLimit bytes and loses its end.
QList<Line> referenceSplit(QByteArray data, qsizetype keepLimit) {
    const qsizetype ctrlZ = data.indexOf('\x1a');
    if (ctrlZ >= 0) {
        data.truncate(ctrlZ);
    }
    QList<Line> lines;
    qsizetype pos = 0;
    while (pos < data.size()) {
        qsizetype end = pos;
        while (end < data.size() && data[end] != '\r' && data[end] != '\n') {
            ++end;
        }
        Line line;
        line.text = data.mid(pos, end - pos);
        line.info.number = lines.size() + 1;
        qsizetype next = end;
        if (end < data.size()) {
            if (data[end] == '\n') {
                line.info.end = FirmwareLineReader::LineEnd::LF;
                next = end + 1;
            } else if (end + 1 < data.size() && data[end + 1] == '\n') {
                line.info.end = FirmwareLineReader::LineEnd::CRLF;
                next = end + 2;
            } else {
                line.info.end = FirmwareLineReader::LineEnd::CR;
                next = end + 1;
            }
        }
        if (keepLimit > 0 && line.text.size() >= keepLimit) {
            line.text.truncate(keepLimit);
            line.info.truncated = true;
            line.info.end = FirmwareLineReader::LineEnd::None;
        }
        lines.append(line);
        pos = next;
    }
    return lines;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    FuzzedDataProvider in(bytes, size);
    const qsizetype keepLimit = in.ConsumeIntegralInRange<int>(0, 64);
    const unsigned seed = in.ConsumeIntegral<unsigned>();
    const std::string rest = in.ConsumeRemainingBytesAsString();
    const QByteArray data(rest.data(), qsizetype(rest.size()));

    // Each read hands out 1 to 17 bytes, chosen from the seed, never more than asked.
    unsigned state = seed | 1;
    qsizetype pos = 0;
    FirmwareLineReader reader(
        [&](char* buf, qint64 max) -> qint64 {
            state = state * 1103515245u + 12345u;
            const qint64 n =
                std::min({max, qint64(1 + (state >> 16) % 17), qint64(data.size() - pos)});
            memcpy(buf, data.constData() + pos, size_t(n));
            pos += n;
            return n;
        },
        1 + qint64(seed % 23), keepLimit);

    const QList<Line> expected = referenceSplit(data, keepLimit);
    QByteArray text;
    FirmwareLineReader::LineInfo info;
    qsizetype i = 0;
    while (reader.next(text, &info)) {
        if (i >= expected.size()) {
            abort(); // a line the reference does not have
        }
        const Line& want = expected[i++];
        if (text != want.text || info.number != want.info.number || info.end != want.info.end ||
            info.truncated != want.info.truncated) {
            abort();
        }
    }
    if (i != expected.size() || reader.next(text, &info)) {
        abort(); // lines lost, or the end did not last
    }
    return 0;
}
