/*
 * Reads a firmware file once from first byte to last and gathers a summary and a list of problems,
 * going on after each one. Blocks pass from the hashing reader through ByteTap, which counts them,
 * to the line reader, and Checker judges the lines in file order. What earlier lines settled (the
 * format, the end record, the address base, the ranges written) decides how the next one is
 * treated. finish() must come last, once the rest of the file has been drained, because it adds
 * what only the whole file shows and moves the result out.
 */
#include "firmware/firmware_check.h"

#include "firmware/address_ranges.h"
#include "firmware/byte_scan.h"
#include "firmware/file_error.h"
#include "firmware/firmware_file.h"
#include "firmware/hashing_block_reader.h"

#include <QFile>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tqx {

namespace {

using LineEnd = FirmwareLineReader::LineEnd;
using LineInfo = FirmwareLineReader::LineInfo;

constexpr char kCtrlZ = '\x1a';
// Lines looked at for a record before the file counts as neither format.
constexpr int kRecognitionLines = 5;
// Separate address ranges kept for the overlap check: far more than any real image has.
constexpr std::size_t kMaxRanges = 1 << 16;

QString hex2(int value) {
    return QStringLiteral("%1").arg(value & 0xFF, 2, 16, QLatin1Char('0')).toUpper();
}

// The table is indexed by the byte's value, so 0x1A gives "Ctrl-Z". Everything from 32 up comes
// out as DEL, so pass only bytes that isControl() accepts.
const char* controlName(unsigned char c) {
    static const char* const names[32] = {
        "NUL", "SOH", "STX", "ETX", "EOT",    "ENQ", "ACK", "BEL", "BS",   "TAB", "LF",
        "VT",  "FF",  "CR",  "SO",  "SI",     "DLE", "XON", "DC2", "XOFF", "DC4", "NAK",
        "SYN", "ETB", "CAN", "EM",  "Ctrl-Z", "ESC", "FS",  "GS",  "RS",   "US"};
    return c < 32 ? names[c] : "DEL";
}

// Narrower than mayHoldControl(), which also answers true for tab, CR and LF: a line whose only
// such bytes are tabs is scanned in full and passes.
bool isControl(unsigned char c) {
    return (c < 0x20 && c != '\t' && c != '\r' && c != '\n') || c == 0x7F;
}

// Everything that passes from the file to the line reader: counted, and watched for what
// follows the first Ctrl-Z.
struct ByteTap {
    qint64 total = 0;
    qint64 ctrlZAt = -1;       // offset of the first Ctrl-Z
    qint64 textAfterCtrlZ = 0; // bytes after it other than Ctrl-Z

    void take(QByteArrayView block) {
        const char* buf = block.data();
        const qint64 n = block.size();
        if (n <= 0) {
            return;
        }
        qint64 from = 0;
        if (ctrlZAt < 0) {
            const void* hit = std::memchr(buf, kCtrlZ, size_t(n));
            if (hit == nullptr) {
                total += n;
                return;
            }
            from = static_cast<const char*>(hit) - buf;
            // Offsets run over the whole file, not the block: with 4096 bytes taken before and a
            // Ctrl-Z at index 10 here, this becomes 4106 and the count below starts at index 11.
            ctrlZAt = total + from;
            ++from;
        }
        for (qint64 i = from; i < n; ++i) {
            // A file merely padded with Ctrl-Z to its end leaves this at 0 and so gets no
            // AfterCtrlZ problem.
            textAfterCtrlZ += buf[i] != kCtrlZ ? 1 : 0;
        }
        total += n;
    }
};

class Checker {
public:
    void line(QByteArrayView text, const LineInfo& info);
    FirmwareCheck finish(const ByteTap& tap, const QByteArray& sha256);

private:
    void problem(FirmwareProblemKind kind, qint64 line, const QString& text,
                 RecordFault fault = RecordFault::None);
    void recogniseWith(QByteArrayView text, const LineInfo& info);
    void record(QByteArrayView text, qint64 number);
    void dataRecord(qint64 number, quint64 first, quint64 length, bool newRecord = true);
    void srecord(const FirmwareRecord& r, qint64 number);
    void intelHex(const FirmwareRecord& r, qint64 number);

    FirmwareCheck result_;
    // An alias into this object's own result_; once finish() has moved that out, the checker is
    // spent.
    FirmwareSummary& sum_ = result_.summary;
    // True once the question of format is settled, also when the answer is neither; sum_.format
    // then stays Unknown.
    bool recognised_ = false;
    int lookedAt_ = 0;
    QList<qint64> unrecognised_; // non-empty lines before the first record
    qint64 lastNumber_ = 0;
    LineEnd lastEnd_ = LineEnd::None;
    qint64 endLine_ = 0; // the termination record's line
    bool reportedAfterEnd_ = false;
    qint64 dataRecords_ = 0;
    bool unreadLines_ = false; // lines that may have been records: S5/S6 cannot be checked
    AddressRanges written_;
    // Intel HEX: the base the next data records add their offset to.
    quint64 hexBase_ = 0;
    // Set by a type 02 record and cleared by type 04; decides whether data running past 64 KiB
    // wraps or goes straight on.
    bool hexSegmented_ = false;
};

// Only the first kKeptFirmwareProblems are kept in detail, which bounds memory for a badly broken
// file; problemCount still counts the rest.
void Checker::problem(FirmwareProblemKind kind, qint64 line, const QString& text,
                      RecordFault fault) {
    if (result_.problems.size() < kKeptFirmwareProblems) {
        result_.problems.append(FirmwareProblem{kind, fault, line, text});
    }
    ++result_.problemCount;
}

// Line ends are counted before any check, so rejected lines are in the totals too. A line that is
// too long or holds a control byte is reported and goes no further: it is neither used to
// recognise the format nor parsed.
void Checker::line(QByteArrayView text, const LineInfo& info) {
    ++sum_.lines;
    lastNumber_ = info.number;
    lastEnd_ = info.end;
    switch (info.end) {
    case LineEnd::CRLF:
        ++sum_.crLfEnds;
        break;
    case LineEnd::CR:
        ++sum_.crEnds;
        break;
    case LineEnd::LF:
        ++sum_.lfEnds;
        break;
    case LineEnd::None:
        break;
    }
    if (info.truncated || text.size() > kLongestFirmwareLine) {
        problem(FirmwareProblemKind::LineTooLong, info.number,
                QStringLiteral("longer than %1 bytes, the most a line can have")
                    .arg(kLongestFirmwareLine));
        unreadLines_ = true;
        return;
    }
    qsizetype firstControl = -1;
    qint64 controls = 0;
    const qsizetype scanned = mayHoldControl(text.constData(), text.size()) ? text.size() : 0;
    for (qsizetype i = 0; i < scanned; ++i) {
        if (isControl(static_cast<unsigned char>(text[i]))) {
            if (firstControl < 0) {
                firstControl = i;
            }
            ++controls;
        }
    }
    if (firstControl >= 0) {
        const auto c = static_cast<unsigned char>(text[firstControl]);
        // Columns count from 1: a BEL at index 4 with two more control bytes after it reads
        // "control byte 07 (BEL) at column 5 and 2 more".
        problem(
            FirmwareProblemKind::ControlByte, info.number,
            QStringLiteral("control byte %1 (%2) at column %3%4, a text file has none")
                .arg(hex2(c), QLatin1String(controlName(c)))
                .arg(firstControl + 1)
                .arg(controls > 1 ? QStringLiteral(" and %1 more").arg(controls - 1) : QString()));
        unreadLines_ = true;
        return;
    }
    // Empty lines use up none of the tries for recognising the format, and may follow the end
    // record.
    if (text.isEmpty()) {
        return;
    }
    if (!recognised_) {
        recogniseWith(text, info);
        return;
    }
    if (sum_.format != FirmwareFormat::Unknown) {
        record(text, info.number);
    }
}

void Checker::recogniseWith(QByteArrayView text, const LineInfo& info) {
    for (FirmwareFormat f : {FirmwareFormat::SRecord, FirmwareFormat::IntelHex}) {
        if (looksLikeRecord(text, f)) {
            sum_.format = f;
            recognised_ = true;
            for (qint64 earlier : unrecognised_) {
                problem(FirmwareProblemKind::Record, earlier,
                        f == FirmwareFormat::SRecord
                            ? QStringLiteral("not an S-record, the file's records start with \"S\"")
                            : QStringLiteral("not an Intel HEX record, the file's records start "
                                             "with \":\""),
                        RecordFault::StartCharacter);
            }
            unrecognised_.clear();
            record(text, info.number);
            return;
        }
    }
    unrecognised_.append(info.number);
    // The lines held back are dropped unreported here: without a format there is nothing to
    // measure them against.
    if (++lookedAt_ >= kRecognitionLines) {
        recognised_ = true; // neither format: only the checks every file gets
        unrecognised_.clear();
    }
}

void Checker::record(QByteArrayView text, qint64 number) {
    if (endLine_ > 0) {
        // The first line found after the end stands for all of them, so a long tail gives one
        // problem; none of it is parsed or counted.
        if (!reportedAfterEnd_) {
            reportedAfterEnd_ = true;
            problem(FirmwareProblemKind::AfterEnd, number,
                    QStringLiteral("text after the end record on line %1, only empty lines may "
                                   "follow it")
                        .arg(endLine_));
        }
        return;
    }
    const FirmwareRecord r = parseRecord(text, sum_.format);
    if (!r.ok()) {
        problem(FirmwareProblemKind::Record, number, describeRecordFault(r, sum_.format), r.fault);
        unreadLines_ = true;
        // A damaged end record still ends the file: what follows is judged as after one.
        const bool end = sum_.format == FirmwareFormat::SRecord ? r.type >= 7 : r.type == 1;
        if (end) {
            endLine_ = number;
        }
        return;
    }
    // Only records without a fault get this far, so the counts, address bounds and ranges hold
    // nothing from a damaged one.
    ++sum_.records;
    if (sum_.format == FirmwareFormat::SRecord) {
        srecord(r, number);
    } else {
        intelHex(r, number);
    }
}

// Pass newRecord as false for the second piece of a split record, so that its bytes count but the
// record is not counted twice.
void Checker::dataRecord(qint64 number, quint64 first, quint64 length, bool newRecord) {
    dataRecords_ += newRecord ? 1 : 0;
    sum_.dataBytes += qint64(length);
    // An empty data record counts as a record but has no last address: first + 0 - 1 would lie
    // below first, or wrap around at address 0.
    if (length == 0) {
        return;
    }
    const quint64 last = first + length - 1;
    sum_.lowest = sum_.lowest ? qMin(*sum_.lowest, first) : first;
    sum_.highest = sum_.highest ? qMax(*sum_.highest, last) : last;
    // The bounds above stay exact after the overlap check has stopped; only the search for
    // overlaps ends.
    if (sum_.overlapCheckStopped) {
        return;
    }
    // With 0x0100-0x010F written, a record for 0x0108-0x0117 is reported as overlapping
    // 0x0108-0x010F, and the held range grows to 0x0100-0x0117.
    if (const auto overlap = written_.add(first, last)) {
        problem(FirmwareProblemKind::Overlap, number,
                QStringLiteral("data for %1-%2 overlap %3-%4, written before")
                    .arg(addressText(first), addressText(last), addressText(overlap->first),
                         addressText(overlap->second)));
    }
    if (written_.size() > kMaxRanges) {
        sum_.overlapCheckStopped = true;
    }
}

void Checker::srecord(const FirmwareRecord& r, qint64 number) {
    switch (r.type) {
    case 1:
    case 2:
    case 3:
        dataRecord(number, r.address, quint64(r.dataLength));
        break;
    case 5:
    case 6:
        // The count travels in the address field and covers the data records so far: an S5 holding
        // 0x0003 passes when exactly three S1, S2 or S3 records precede it.
        if (!unreadLines_ && qint64(r.address) != dataRecords_) {
            problem(FirmwareProblemKind::RecordCount, number,
                    QStringLiteral("S%1 record counts %2 data records, %3 come before it")
                        .arg(r.type)
                        .arg(r.address)
                        .arg(dataRecords_));
        }
        break;
    case 7:
    case 8:
    case 9:
        sum_.start = r.address;
        endLine_ = number;
        break;
    default:
        break; // S0: a header
    }
}

// Types 02 to 05 read d by fixed index without looking at dataLength, so a record must have the
// length its type calls for before it gets here.
void Checker::intelHex(const FirmwareRecord& r, qint64 number) {
    const quint8* d = r.data();
    switch (r.type) {
    case 0: {
        const quint64 offset = r.address;
        const quint64 length = quint64(r.dataLength);
        if (hexSegmented_ && offset + length > 0x10000) {
            // Segment addressing wraps at the end of the 64 KiB segment.
            const quint64 head = 0x10000 - offset;
            dataRecord(number, hexBase_ + offset, head);
            dataRecord(number, hexBase_, length - head, false);
        } else {
            dataRecord(number, hexBase_ + offset, length);
        }
        break;
    }
    case 1:
        endLine_ = number;
        break;
    case 2:
        // A segment counts in steps of 16 bytes: 12 34 gives 0x1234 << 4 = 0x12340.
        hexBase_ = quint64((d[0] << 8) | d[1]) << 4;
        hexSegmented_ = true;
        break;
    case 3:
        // Segment and offset are added: 12 34 00 10 gives 0x12340 + 0x0010 = 0x12350.
        sum_.start = (quint64((d[0] << 8) | d[1]) << 4) + quint64((d[2] << 8) | d[3]);
        break;
    case 4:
        // These are the upper 16 bits of a 32-bit address: 08 00 gives 0x08000000.
        hexBase_ = quint64((d[0] << 8) | d[1]) << 16;
        hexSegmented_ = false;
        break;
    case 5:
        // The high byte is widened before its shift; as a plain int, 0x80 << 24 would come out
        // negative and spoil the 64-bit address.
        sum_.start = (quint64(d[0]) << 24) | (quint64(d[1]) << 16) | (quint64(d[2]) << 8) | d[3];
        break;
    default:
        break;
    }
}

FirmwareCheck Checker::finish(const ByteTap& tap, const QByteArray& sha256) {
    if (sum_.lines == 0) {
        // Nothing to send: the load refuses such a file itself, before the port is opened.
        sum_.size = tap.total;
        sum_.sha256 = sha256;
        return std::move(result_);
    }
    // A damaged end record has set endLine_ as well, so it is not reported a second time as
    // missing.
    if (sum_.format != FirmwareFormat::Unknown && endLine_ == 0) {
        problem(FirmwareProblemKind::NoEnd, lastNumber_,
                sum_.format == FirmwareFormat::SRecord
                    ? QStringLiteral("the file ends without an end record (S7, S8 or S9)")
                    : QStringLiteral("the file ends without an end-of-file record (type 01)"));
    }
    if (tap.textAfterCtrlZ > 0) {
        // The Ctrl-Z ended the last line read, or sits at the start of the next one.
        const qint64 line =
            sum_.lines > 0 && lastEnd_ == LineEnd::None ? lastNumber_ : lastNumber_ + 1;
        // The number given takes in every byte after the first Ctrl-Z, further Ctrl-Zs included:
        // with 100 bytes in all and the Ctrl-Z at offset 90, it is 9.
        problem(FirmwareProblemKind::AfterCtrlZ, line,
                QStringLiteral("a Ctrl-Z ends the file for loading, %1 bytes after it would not "
                               "be sent")
                    .arg(tap.total - tap.ctrlZAt - 1));
    }
    // Filled in before the move below, because sum_ refers into result_.
    sum_.size = tap.total;
    sum_.sha256 = sha256;
    return std::move(result_);
}

} // namespace

QString FirmwareProblem::message() const {
    return line > 0 ? QStringLiteral("line %1: %2").arg(line).arg(text) : text;
}

QString FirmwareSummary::lineEnds() const {
    QStringList kinds;
    if (crLfEnds > 0) {
        kinds << QStringLiteral("CR LF %1").arg(crLfEnds);
    }
    if (crEnds > 0) {
        kinds << QStringLiteral("CR %1").arg(crEnds);
    }
    if (lfEnds > 0) {
        kinds << QStringLiteral("LF %1").arg(lfEnds);
    }
    if (kinds.isEmpty()) {
        return QStringLiteral("none");
    }
    if (kinds.size() == 1) {
        // Drops the last word, the count, and keeps the spaces before it: "CR LF 12" becomes "CR
        // LF".
        return kinds.constFirst().section(QLatin1Char(' '), 0, -2);
    }
    return QStringLiteral("mixed (%1)").arg(kinds.join(QStringLiteral(", ")));
}

// Pads to at least four digits, so 0x1F reads 0x001F while longer addresses keep their length.
// toUpper() raises the prefix too, hence the replace.
QString addressText(quint64 address) {
    return QStringLiteral("0x%1")
        .arg(address, 4, 16, QLatin1Char('0'))
        .toUpper()
        .replace(QStringLiteral("0X"), QStringLiteral("0x"));
}

namespace {

QString counted(qint64 n, const char* what) {
    return QStringLiteral("%1 %2%3").arg(n).arg(QLatin1String(what)).arg(n == 1 ? "" : "s");
}

} // namespace

QString summaryText(const FirmwareSummary& s) {
    QStringList parts;
    if (s.format == FirmwareFormat::Unknown) {
        parts
            << QStringLiteral("neither S-records nor Intel HEX, %1").arg(counted(s.lines, "line"));
    } else {
        parts << QStringLiteral("%1, %2").arg(formatName(s.format), counted(s.records, "record"));
        QString data = counted(s.dataBytes, "data byte");
        // A file with records but no data bytes has no bounds, and its summary then gives the byte
        // count alone.
        if (s.lowest && s.highest) {
            data +=
                QStringLiteral(" at %1-%2").arg(addressText(*s.lowest), addressText(*s.highest));
        }
        parts << data;
        if (s.start) {
            parts << QStringLiteral("start %1").arg(addressText(*s.start));
        }
    }
    parts << QStringLiteral("%1 line ends").arg(s.lineEnds());
    parts << counted(s.size, "byte");
    parts << QStringLiteral("SHA-256 %1").arg(s.sha256Hex());
    QString text = parts.join(QStringLiteral(", "));
    if (s.overlapCheckStopped) {
        text += QStringLiteral(" (data in too many separate pieces to check all for overlaps)");
    }
    return text;
}

FirmwareCheck checkFirmware(const FirmwareLineReader::ReadChunk& read,
                            HashingBlockReader::Sink sink) {
    HashingBlockReader blocks(read);
    blocks.setSink(std::move(sink));
    ByteTap tap;
    // The line reader and the drain below both pull through this, so each block is counted once
    // whichever of them asks.
    const auto tapped = [&] {
        const QByteArrayView block = blocks.next();
        tap.take(block);
        return block;
    };
    Checker checker;
    {
        // One above the longest line allowed, so that a line one byte too long can still show its
        // excess to Checker::line().
        FirmwareLineReader reader(tapped, kLongestFirmwareLine + 1);
        QByteArrayView line;
        LineInfo info;
        while (reader.next(line, &info)) {
            checker.line(line, info);
        }
    }
    // The loader stops at a Ctrl-Z; the hash and the bytes after it need the rest.
    while (!tapped().isEmpty()) {
    }
    return checker.finish(tap, blocks.sha256());
}

// stat() follows symbolic links, so a dangling link counts as absent, while a device or a pipe
// counts as present. Whether the file can be read is not part of the answer.
bool firmwareFilePresent(const QByteArray& path) {
    struct stat st {};
    return !path.isEmpty() && ::stat(path.constData(), &st) == 0 && !S_ISDIR(st.st_mode);
}

FirmwareCheck checkFirmwareFile(const QByteArray& path) {
    FirmwareFile file(path);
    // The lambda borrows file by reference, which holds because checkFirmware() has done all its
    // reading by the time it returns.
    return checkFirmware([&file](char* buf, qint64 max) { return file.read(buf, max); });
}

} // namespace tqx
