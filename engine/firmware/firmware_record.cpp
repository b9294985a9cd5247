#include "firmware/firmware_record.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tqx {

namespace {

// Hex digit values by byte; -1 for everything else.
constexpr std::array<qint8, 256> kHexValues = [] {
    std::array<qint8, 256> t{};
    for (int i = 0; i < 256; ++i) {
        t[size_t(i)] = i >= '0' && i <= '9'   ? qint8(i - '0')
                       : i >= 'A' && i <= 'F' ? qint8(i - 'A' + 10)
                       : i >= 'a' && i <= 'f' ? qint8(i - 'a' + 10)
                                              : qint8(-1);
    }
    return t;
}();

int hexValue(char c) {
    return kHexValues[static_cast<unsigned char>(c)];
}

QString hex2(int value) {
    return QStringLiteral("%1").arg(value & 0xFF, 2, 16, QLatin1Char('0')).toUpper();
}

// The byte two hex digits stand for, indexed by the first digit's code plus 256 times the
// second's; -1 when either is not a hex digit. One look-up per byte of a record.
const std::array<qint16, 65536>& hexPairs() {
    static const auto table = [] {
        std::array<qint16, 65536> t{};
        for (int i = 0; i < 65536; ++i) {
            const int hi = hexValue(char(i & 0xFF));
            const int lo = hexValue(char(i >> 8));
            t[size_t(i)] = qint16((hi | lo) < 0 ? -1 : hi * 16 + lo);
        }
        return t;
    }();
    return table;
}

#if defined(__SSE2__)
// Decodes the 16 hex digits at p into the low 8 bytes of `bytes`; false when one of them is
// not a hex digit.
Q_ALWAYS_INLINE bool decode16(const unsigned char* p, __m128i& bytes) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Unsigned "x < n" per byte, as SSE2 has it: shift both into the signed range.
    const auto below = [](__m128i x, char n) {
        return _mm_cmplt_epi8(_mm_xor_si128(x, _mm_set1_epi8(char(0x80))),
                              _mm_set1_epi8(char(0x80 + n)));
    };
    const __m128i digit = _mm_sub_epi8(c, _mm_set1_epi8('0'));
    const __m128i letter = _mm_sub_epi8(_mm_or_si128(c, _mm_set1_epi8(0x20)), _mm_set1_epi8('a'));
    const __m128i isDigit = below(digit, 10);
    const __m128i isLetter = below(letter, 6);
    if (_mm_movemask_epi8(_mm_or_si128(isDigit, isLetter)) != 0xFFFF) {
        return false;
    }
    const __m128i value =
        _mm_or_si128(_mm_and_si128(isDigit, digit),
                     _mm_and_si128(isLetter, _mm_add_epi8(letter, _mm_set1_epi8(10))));
    // Each 16-bit lane holds a byte's two digits, the first in its low half.
    const __m128i pairs = _mm_or_si128(
        _mm_and_si128(_mm_slli_epi16(value, 4), _mm_set1_epi16(0xF0)), _mm_srli_epi16(value, 8));
    bytes = _mm_packus_epi16(pairs, _mm_setzero_si128());
    return true;
}

// The sum of the low 8 bytes of `bytes` less their first `skip`.
Q_ALWAYS_INLINE unsigned byteSum(__m128i bytes, int skip) {
    const __m128i kept = _mm_srl_epi64(bytes, _mm_cvtsi32_si128(8 * skip));
    return unsigned(_mm_cvtsi128_si32(_mm_sad_epu8(kept, _mm_setzero_si128())));
}

// Decodes whole groups of 8 bytes while they are hex digits, the last group overlapping the
// one before it; returns how many bytes it decoded and adds them to sum.
qsizetype decodeGroups(const unsigned char* p, qsizetype bytes, quint8* out, unsigned& sum) {
    qsizetype i = 0;
    __m128i v;
    for (; i + 8 <= bytes; i += 8) {
        if (!decode16(p + 2 * i, v)) {
            return i;
        }
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), v);
        sum += byteSum(v, 0);
    }
    if (i < bytes && i >= 8) {
        const qsizetype at = bytes - 8;
        if (decode16(p + 2 * at, v)) {
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out + at), v);
            sum += byteSum(v, int(i - at));
            return bytes;
        }
    }
    return i;
}
#endif

// Decodes the hex digits of line[from..] into record.bytes; false with the fault set when
// they are not whole hex bytes. No record has more bytes than record.bytes holds, so a longer
// line keeps only its size, which the count check then refuses. `sum` is the sum of the bytes
// kept.
bool decodeHex(QByteArrayView line, qsizetype from, FirmwareRecord& record, int& byteCount,
               int& sum) {
    const auto* p = reinterpret_cast<const unsigned char*>(line.data() + from);
    const qsizetype digits = line.size() - from;
    const qsizetype whole = digits / 2;
    const qsizetype kept = qMin<qsizetype>(whole, qsizetype(record.bytes.size()));
    // One pass while it fits; the check for stray characters must still see every one.
    unsigned total = 0;
#if defined(__SSE2__)
    qsizetype i = decodeGroups(p, kept, record.bytes.data(), total);
#else
    qsizetype i = 0;
#endif
    const std::array<qint16, 65536>& pairs = hexPairs();
    for (; i < kept; ++i) {
        const int value = pairs[size_t(p[2 * i] | (p[2 * i + 1] << 8))];
        if (value < 0) {
            break;
        }
        record.bytes[size_t(i)] = quint8(value);
        total += unsigned(value);
    }
    sum = int(total);
    for (qsizetype j = 2 * i; j < digits; ++j) {
        if (hexValue(char(p[j])) < 0) {
            record.fault = RecordFault::NotHex;
            record.column = int(from + j + 1);
            record.found = char(p[j]);
            return false;
        }
    }
    if (digits % 2 != 0) {
        record.fault = RecordFault::OddLength;
        record.length = int(digits);
        return false;
    }
    // Beyond what bytes[] holds only the size matters: the count check refuses it.
    byteCount = int(qMin<qsizetype>(whole, 1 << 20));
    return true;
}

// The address width of S0-S9; 0 for S4, which is no type.
constexpr std::array<int, 10> kAddressBytes = {2, 2, 3, 4, 0, 2, 3, 4, 3, 2};

QString counted(int n, const char* what) {
    return QStringLiteral("%1 %2%3").arg(n).arg(QLatin1String(what)).arg(n == 1 ? "" : "s");
}

QString characters(int n) {
    return counted(n, "character");
}

quint32 bigEndian(const quint8* p, int n) {
    quint32 v = 0;
    for (int i = 0; i < n; ++i) {
        v = (v << 8) | p[i];
    }
    return v;
}

// The byte count an S-record type must carry exactly; 0 when any count will do.
int sRecordExactCount(int type) {
    switch (type) {
    case 5:
    case 9:
        return 3;
    case 6:
    case 8:
        return 4;
    case 7:
        return 5;
    default:
        return 0;
    }
}

int intelHexExactCount(int type) {
    switch (type) {
    case 1:
        return 0;
    case 2:
    case 4:
        return 2;
    case 3:
    case 5:
        return 4;
    default:
        return -1; // 00: any
    }
}

FirmwareRecord parseSRecord(QByteArrayView line) {
    FirmwareRecord r;
    if (line.isEmpty() || line[0] != 'S') {
        r.fault = RecordFault::StartCharacter;
        r.column = 1;
        r.found = line.isEmpty() ? '\0' : line[0];
        return r;
    }
    if (line.size() < 2 || line[1] < '0' || line[1] > '9' || line[1] == '4') {
        r.fault = line.size() < 2 ? RecordFault::TooShort : RecordFault::RecordType;
        r.found = line.size() < 2 ? '\0' : line[1];
        r.length = int(line.size());
        return r;
    }
    r.type = line[1] - '0';
    const int addressBytes = kAddressBytes[size_t(r.type)];
    int n = 0;
    int sum = 0;
    if (!decodeHex(line, 2, r, n, sum)) {
        return r;
    }
    // count, address, checksum
    const int minimumChars = 2 + 2 * (1 + addressBytes + 1);
    if (line.size() < minimumChars) {
        r.fault = RecordFault::TooShort;
        r.length = int(line.size());
        return r;
    }
    r.count = r.bytes[0];
    if (r.count != n - 1) {
        r.fault = RecordFault::CountMismatch;
        r.countFound = n - 1;
        return r;
    }
    r.checksum = r.bytes[size_t(n - 1)];
    r.checksumWanted = ~(sum - r.checksum) & 0xFF;
    if (r.checksum != r.checksumWanted) {
        r.fault = RecordFault::Checksum;
        return r;
    }
    const int exact = sRecordExactCount(r.type);
    if (exact != 0 && r.count != exact) {
        r.fault = RecordFault::CountForType;
        return r;
    }
    r.address = bigEndian(r.bytes.data() + 1, addressBytes);
    r.dataOffset = 1 + addressBytes;
    r.dataLength = r.count - addressBytes - 1;
    return r;
}

FirmwareRecord parseIntelHex(QByteArrayView line) {
    FirmwareRecord r;
    if (line.isEmpty() || line[0] != ':') {
        r.fault = RecordFault::StartCharacter;
        r.column = 1;
        r.found = line.isEmpty() ? '\0' : line[0];
        return r;
    }
    int n = 0;
    int sum = 0;
    if (!decodeHex(line, 1, r, n, sum)) {
        return r;
    }
    if (n < 5) { // count, address (2), type, checksum
        r.fault = RecordFault::TooShort;
        r.length = int(line.size());
        return r;
    }
    r.count = r.bytes[0];
    if (r.count != n - 5) {
        r.fault = RecordFault::CountMismatch;
        r.countFound = n - 5;
        return r;
    }
    r.checksum = r.bytes[size_t(n - 1)];
    r.checksumWanted = -(sum - r.checksum) & 0xFF;
    if (r.checksum != r.checksumWanted) {
        r.fault = RecordFault::Checksum;
        return r;
    }
    r.type = r.bytes[3];
    if (r.type > 5) {
        r.fault = RecordFault::RecordType;
        return r;
    }
    const int exact = intelHexExactCount(r.type);
    if (exact >= 0 && r.count != exact) {
        r.fault = RecordFault::CountForType;
        return r;
    }
    r.address = bigEndian(r.bytes.data() + 1, 2);
    r.dataOffset = 4;
    r.dataLength = r.count;
    return r;
}

} // namespace

int sRecordAddressBytes(int type) {
    return type >= 0 && type <= 9 ? kAddressBytes[size_t(type)] : 0;
}

FirmwareRecord parseRecord(QByteArrayView line, FirmwareFormat format) {
    return format == FirmwareFormat::IntelHex ? parseIntelHex(line) : parseSRecord(line);
}

bool looksLikeRecord(QByteArrayView line, FirmwareFormat format) {
    if (line.size() < 2) {
        return false;
    }
    switch (format) {
    case FirmwareFormat::SRecord:
        return line[0] == 'S' && line[1] >= '0' && line[1] <= '9';
    case FirmwareFormat::IntelHex:
        return line[0] == ':' && hexValue(line[1]) >= 0;
    case FirmwareFormat::Unknown:
        break;
    }
    return false;
}

QString formatName(FirmwareFormat format) {
    switch (format) {
    case FirmwareFormat::SRecord:
        return QStringLiteral("S-record");
    case FirmwareFormat::IntelHex:
        return QStringLiteral("Intel HEX");
    case FirmwareFormat::Unknown:
        break;
    }
    return QStringLiteral("unknown");
}

QString shownCharacter(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (u > 0x20 && u < 0x7F) {
        return QStringLiteral("\"%1\"").arg(QLatin1Char(c));
    }
    if (u == 0x20) {
        return QStringLiteral("a space");
    }
    return QStringLiteral("byte %1").arg(hex2(u));
}

QString describeRecordFault(const FirmwareRecord& r, FirmwareFormat format) {
    const bool s = format != FirmwareFormat::IntelHex;
    const QString kind = s ? QStringLiteral("an S%1 record").arg(r.type) : QString();
    switch (r.fault) {
    case RecordFault::None:
        return {};
    case RecordFault::StartCharacter:
        return s ? QStringLiteral("starts with %1, an S-record starts with \"S\"")
                       .arg(shownCharacter(r.found))
                 : QStringLiteral("starts with %1, an Intel HEX record starts with \":\"")
                       .arg(shownCharacter(r.found));
    case RecordFault::RecordType:
        if (s) {
            const auto u = static_cast<unsigned char>(r.found);
            const QString type = u > 0x20 && u < 0x7F
                                     ? QStringLiteral("S%1").arg(QLatin1Char(r.found))
                                     : QStringLiteral("\"S\" and %1").arg(shownCharacter(r.found));
            return QStringLiteral("record type %1 is not one of the S-record types S0-S3, S5-S9")
                .arg(type);
        }
        return QStringLiteral("record type %1 is not one of the Intel HEX types 00-05")
            .arg(hex2(r.type));
    case RecordFault::NotHex:
        return QStringLiteral("%1 at column %2 is not a hex digit")
            .arg(shownCharacter(r.found))
            .arg(r.column);
    case RecordFault::OddLength:
        return QStringLiteral("%1 hex digits after \"%2\", a record has an even number")
            .arg(r.length)
            .arg(s ? QStringLiteral("S%1").arg(r.type) : QStringLiteral(":"));
    case RecordFault::TooShort:
        if (s && r.type < 0) {
            return QStringLiteral("%1, an S-record has at least 10").arg(characters(r.length));
        }
        return s ? QStringLiteral("%1, %2 has at least %3")
                       .arg(characters(r.length))
                       .arg(kind)
                       .arg(2 + 2 * (2 + sRecordAddressBytes(r.type)))
                 : QStringLiteral("%1, a record has at least 11").arg(characters(r.length));
    case RecordFault::CountMismatch:
        return s ? QStringLiteral("byte count is %1 (%2), the record has %3 after it")
                       .arg(hex2(r.count), counted(r.count, "byte"), counted(r.countFound, "byte"))
                 : QStringLiteral("byte count is %1 (%2), the record has %3")
                       .arg(hex2(r.count), counted(r.count, "data byte"),
                            QString::number(r.countFound));
    case RecordFault::Checksum:
        return QStringLiteral("checksum is %1, the record's bytes add up to %2")
            .arg(hex2(r.checksum), hex2(r.checksumWanted));
    case RecordFault::CountForType:
        if (s) {
            return QStringLiteral("byte count is %1, %2 has %3")
                .arg(hex2(r.count), kind, hex2(sRecordExactCount(r.type)));
        }
        return QStringLiteral("byte count is %1, a type %2 record has %3")
            .arg(hex2(r.count), hex2(r.type), hex2(intelHexExactCount(r.type)));
    }
    return {};
}

} // namespace tqx
