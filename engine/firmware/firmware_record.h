// One line of a firmware file read as a Motorola S-record or an Intel HEX record: its fields,
// or the first thing wrong with it and the text that says so. Pure: nothing is kept between
// lines, nothing is allocated for a well-formed record.
#pragma once

#include <QByteArrayView>
#include <QString>
#include <array>

namespace tqx {

enum class FirmwareFormat { Unknown, SRecord, IntelHex };

// What is wrong with a record, checked in this order; the first one found is reported.
enum class RecordFault {
    None,
    StartCharacter, // not "S" (S-records) or ":" (Intel HEX)
    RecordType,     // S4 or no digit after "S"; an Intel HEX type above 05
    NotHex,         // a character that is not a hex digit
    OddLength,      // hex digits that do not make whole bytes
    TooShort,       // fewer characters than the smallest record
    CountMismatch,  // the byte count disagrees with the record's length
    Checksum,       // the checksum disagrees with the record's bytes
    CountForType,   // the byte count does not suit the record type
};

struct FirmwareRecord {
    RecordFault fault = RecordFault::None;
    int type = -1;          // S-record 0..9, Intel HEX 0..255; -1 when not read
    int count = 0;          // the byte count field
    int countFound = 0;     // CountMismatch: bytes the record really has (after the count for
                            // S-records, data bytes for Intel HEX)
    int checksum = 0;       // the checksum field
    int checksumWanted = 0; // what the record's bytes call for
    int column = 0;         // NotHex, StartCharacter: 1-based column of the character
    char found = 0;         // NotHex, StartCharacter, RecordType (S-records): the character
    int length = 0;         // TooShort: characters in the line
    quint32 address = 0;    // the address field (S-records: 2, 3 or 4 bytes; Intel HEX: 2)
    int dataOffset = 0;     // where the data start in bytes[]
    int dataLength = 0;
    // The record's bytes after "Sn" or ":" (at most 260). Only those decoded are set: left
    // uninitialised, as clearing them would cost more than parsing a short record.
    std::array<quint8, 260> bytes;

    bool ok() const { return fault == RecordFault::None; }
    const quint8* data() const { return bytes.data() + dataOffset; }
};

// Reads one non-empty line in the given format (SRecord or IntelHex).
FirmwareRecord parseRecord(QByteArrayView line, FirmwareFormat format);

// True when the line starts like a record of the format: "S" and a digit, or ":" and a hex
// digit. Used to recognise the format.
bool looksLikeRecord(QByteArrayView line, FirmwareFormat format);

// What is wrong with a faulty record, as the text after "line N: ", e.g.
// "checksum is 3A, the record's bytes add up to 3B".
QString describeRecordFault(const FirmwareRecord& record, FirmwareFormat format);

// "S-record" or "Intel HEX" (or "unknown").
QString formatName(FirmwareFormat format);

// The address width an S-record type carries (2, 3 or 4 bytes); 0 for S4 and non-types.
int sRecordAddressBytes(int type);

// A character as a message shows it: "G" when printable, else "byte 1F".
QString shownCharacter(char c);

} // namespace tqx
