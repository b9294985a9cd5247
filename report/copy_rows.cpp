/*
 * Takes apart PostgreSQL's binary COPY format, whose numbers are big-endian, and converts fields
 * to integers, doubles and milliseconds since the Unix epoch. split strips the stream header once,
 * from the data that also holds the first tuple, and then expects one tuple or the end mark per
 * call. When it returns false, row may be half filled and must not be used.
 */
#include "copy_rows.h"

#include <QtEndian>

namespace tqx::report {

namespace {

constexpr char kCopySignature[] = "PGCOPY\n\377\r\n";
// Ten written bytes; the literal's closing zero is the eleventh.
constexpr qsizetype kCopySignatureLength = 11;
// Microseconds from the Unix epoch to PostgreSQL's, 2000-01-01 UTC.
constexpr qint64 kPostgresEpochUs = 946684800LL * 1000000;

} // namespace

bool CopyRowSplitter::split(QByteArrayView data, Row& row) {
    if (!headerRead_) {
        if (data.size() < kCopySignatureLength + 8 ||
            std::memcmp(data.data(), kCopySignature, kCopySignatureLength) != 0) {
            return false;
        }
        const qint32 extension = qFromBigEndian<qint32>(data.data() + kCopySignatureLength + 4);
        // Signature 11, flags 4 and extension length 4 make 19 bytes, then the extension itself.
        const qsizetype skip = kCopySignatureLength + 8 + extension;
        if (extension < 0 || skip > data.size()) {
            return false;
        }
        data = data.sliced(skip);
        headerRead_ = true;
    }
    if (data.size() < 2) {
        return false;
    }
    const qint16 fields = qFromBigEndian<qint16>(data.data());
    row.end = fields == -1;
    if (row.end) {
        return true;
    }
    if (fields != fields_ || fields > kMaxFields) {
        return false;
    }
    row.fields = fields;
    // For an 8-byte field followed by a null, at goes 2, 6, 14, 18, and the tuple must then be
    // exactly 18 bytes long.
    qsizetype at = 2;
    for (int i = 0; i < fields; ++i) {
        if (at + 4 > data.size()) {
            return false;
        }
        const qint32 length = qFromBigEndian<qint32>(data.data() + at);
        at += 4;
        // A negative length marks a null and has no bytes after it; length 0 is an empty value,
        // not a null.
        row.isNull[size_t(i)] = length < 0;
        if (length < 0) {
            row.value[size_t(i)] = {};
            continue;
        }
        if (at + length > data.size()) {
            return false;
        }
        row.value[size_t(i)] = data.sliced(at, length);
        at += length;
    }
    return at == data.size();
}

qint64 copyInt64(QByteArrayView field) {
    return qFromBigEndian<qint64>(field.data());
}

double copyDouble(QByteArrayView field) {
    const quint64 bits = qFromBigEndian<quint64>(field.data());
    double value = 0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

qint64 copyTimestampMs(QByteArrayView field) {
    const qint64 us = qFromBigEndian<qint64>(field.data()) + kPostgresEpochUs;
    // Division truncates toward zero, so times before 1970 are shifted to round down: -1 gives -1,
    // not 0, and -1001 gives -2.
    return us >= 0 ? us / 1000 : (us - 999) / 1000;
}

} // namespace tqx::report
