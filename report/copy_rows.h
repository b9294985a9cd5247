// The rows of a COPY ... TO STDOUT (FORMAT binary), one at a time as libpq hands them over:
// each split into its fields (bytes, or null), for the report's readers of load_facts and its
// rollups.
#pragma once

#include <QByteArrayView>
#include <QtGlobal>
#include <algorithm>
#include <array>
#include <cstring>

namespace tqx::report {

// PostgreSQL's binary COPY: a signature, flags and a header extension, then per row a field
// count and each field as its length (-1: NULL) and bytes, big-endian.
class CopyRowSplitter {
public:
    static constexpr int kMaxFields = 16;

    struct Row {
        std::array<QByteArrayView, kMaxFields> value;
        std::array<bool, kMaxFields> isNull{};
        int fields = 0;
        bool end = false; // the stream's closing mark, no fields
        bool hasNull() const {
            return std::any_of(isNull.begin(), isNull.begin() + fields, [](bool n) { return n; });
        }
    };

    explicit CopyRowSplitter(int fields) : fields_(fields) {}

    // False when the bytes are not such a row of the expected field count.
    bool split(QByteArrayView data, Row& row);

private:
    int fields_;
    bool headerRead_ = false;
};

// Big-endian numbers as the binary rows carry them.
qint64 copyInt64(QByteArrayView field);
double copyDouble(QByteArrayView field);
// A timestamptz field as milliseconds since the Unix epoch (rounded down).
qint64 copyTimestampMs(QByteArrayView field);

} // namespace tqx::report
