// Room firmware/: the firmware file - its line reader, record parser and the check before a
// load, its signature and the trusted keys. Depends on Qt Core, libsodium, and the hashing/,
// text/ and settings/ rooms.

// Checking a firmware file before any of it reaches a device.
//
// The file is streamed once, through the same line reader as the transmission, so memory does
// not grow with its size; its SHA-256 is taken on a second thread while the lines are checked
// (hashing_block_reader.h). The format is recognised from its first records: Motorola S-records
// (S0-S9) or Intel HEX (types 00-05). In those formats every record is checked (start
// character, hex digits, whole bytes, byte count, checksum, type), a termination record must
// come with only empty lines after it, and data written twice to one address are reported.
// In every file, also one in neither format: lines longer than the transmission can queue,
// and control bytes (all but tab, CR and LF; Ctrl-Z only as the file's end). Line ends CR,
// CR LF and LF are all fine, mixed or not. A file with no lines at all (empty, or a Ctrl-Z
// first) has no problems here: the load refuses it on its own (summary.lines is 0).
//
// Bytes after the first Ctrl-Z are never sent. The check hashes them with the rest (the
// SHA-256 is of the whole file as stored) and reports them as a problem unless they are all
// Ctrl-Z (padding, as old tools wrote it).
#pragma once

#include "firmware/firmware_line_reader.h"
#include "firmware/firmware_record.h"
#include "firmware/hashing_block_reader.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <optional>

namespace tqx {

// The longest line the transmission can always queue (its output buffer less 1024 bytes
// that may still wait, less the line's CR).
inline constexpr qsizetype kLongestFirmwareLine = 3071;
// Problems kept word for word; the rest are only counted.
inline constexpr int kKeptFirmwareProblems = 100;

enum class FirmwareProblemKind {
    Record,      // a record is malformed (see RecordFault)
    RecordCount, // an S5/S6 record counts other than the data records before it
    Overlap,     // data for addresses already written
    AfterEnd,    // something other than empty lines after the termination record
    NoEnd,       // no termination record
    LineTooLong, // more than kLongestFirmwareLine bytes
    ControlByte, // NUL or another control byte inside a line
    AfterCtrlZ,  // text after the Ctrl-Z that ends the file for loading
};

struct FirmwareProblem {
    FirmwareProblemKind kind = FirmwareProblemKind::Record;
    RecordFault fault = RecordFault::None; // for Record
    qint64 line = 0;                       // 1-based; 0 for the file as a whole
    QString text;                          // what and why, without the line number

    // "line 812: checksum is 3A, the record's bytes add up to 3B"
    QString message() const;
};

struct FirmwareSummary {
    FirmwareFormat format = FirmwareFormat::Unknown;
    qint64 size = 0;               // bytes in the file
    qint64 lines = 0;              // lines up to the end of the file for loading (Ctrl-Z)
    qint64 records = 0;            // well-formed records
    qint64 dataBytes = 0;          // in well-formed data records
    std::optional<quint64> lowest; // lowest and highest data address
    std::optional<quint64> highest;
    std::optional<quint64> start; // start address (S7/S8/S9, Intel HEX 03 as CS*16+IP, 05)
    qint64 crLfEnds = 0;
    qint64 crEnds = 0;
    qint64 lfEnds = 0;
    bool overlapCheckStopped = false; // too many separate ranges to keep
    QByteArray sha256;                // raw, 32 bytes

    // "CR LF", "CR", "LF", "none", or "mixed (CR LF 120, LF 3)".
    QString lineEnds() const;
    QString sha256Hex() const { return QString::fromLatin1(sha256.toHex()); }
};

struct FirmwareCheck {
    FirmwareSummary summary;
    QList<FirmwareProblem> problems; // the first kKeptFirmwareProblems, in file order
    qint64 problemCount = 0;         // all of them

    bool ok() const { return problemCount == 0; }
};

// Checks what `read` delivers, to its physical end; every block read also goes to `sink`, on
// the hashing thread. Throws what `read` or `sink` throws.
FirmwareCheck checkFirmware(const FirmwareLineReader::ReadChunk& read,
                            HashingBlockReader::Sink sink = {});

// Checks the file at `path` (8-bit file name), as it is when opened: at most the size it has
// then. Throws FileError when it cannot be opened or read, or is not a regular file (nothing
// else is opened: firmware/firmware_file.h).
FirmwareCheck checkFirmwareFile(const QByteArray& path);

// True when `path` names something to check: it exists and is not a folder. A load reports
// anything else itself ("Cannot locate update file"), where it always has.
bool firmwareFilePresent(const QByteArray& path);

// One line for a person: format, records, data bytes, addresses, start, line ends, size and
// SHA-256.
QString summaryText(const FirmwareSummary& summary);

// An address as the messages show it: "0x" and at least 4 upper-case hex digits.
QString addressText(quint64 address);

} // namespace tqx
