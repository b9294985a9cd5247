// The settings' integer rule against a reference written straight from its description.
#include "settings/settings_store.h"

#include <cstdlib>
#include <optional>

namespace {

// Gives 0 to 15 for a hex digit of either case and -1 for any other character, which the caller
// must test before adding the result to its total.
int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Leading spaces skipped; "$", "x", "X", "0x", "0X" then hex digits (at most 32 significant
// bits, two's complement), or an optional sign then decimal digits within 32 bits.
std::optional<qint32> reference(QByteArrayView text) {
    qsizetype i = 0;
    // Only the space character is skipped; a tab stays and fails as a digit later.
    while (i < text.size() && text[i] == ' ') {
        ++i;
    }
    const QByteArrayView s = text.sliced(i);
    QByteArrayView digits;
    bool hex = false;
    // A sign is not looked for before a hex prefix, so "-$1" takes the decimal path and fails at
    // "$".
    if (s.startsWith("0x") || s.startsWith("0X")) {
        digits = s.sliced(2);
        hex = true;
    } else if (s.startsWith('$') || s.startsWith('x') || s.startsWith('X')) {
        digits = s.sliced(1);
        hex = true;
    }
    if (hex) {
        if (digits.isEmpty()) {
            return std::nullopt;
        }
        quint64 value = 0;
        for (char c : digits) {
            const int d = hexValue(c);
            if (d < 0) {
                return std::nullopt;
            }
            value = value * 16 + quint64(d);
            // Testing the value rather than the digit count lets leading zeros through:
            // "$0000000001" is 1. Stopping here also keeps the 64-bit total from overflowing.
            if (value > 0xFFFFFFFFull) {
                return std::nullopt;
            }
        }
        // The upper half wraps to negative: "$FFFFFFFF" gives -1 and "$80000000" gives
        // -2147483648.
        return qint32(quint32(value));
    }
    bool negative = false;
    QByteArrayView rest = s;
    if (rest.startsWith('+') || rest.startsWith('-')) {
        negative = rest.startsWith('-');
        rest = rest.sliced(1);
    }
    // Catches empty text, spaces alone and a lone sign.
    if (rest.isEmpty()) {
        return std::nullopt;
    }
    qint64 value = 0;
    for (char c : rest) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
        // One more than the largest qint32 is let through, because "-2147483648" is valid; the
        // check after the sign is applied then rejects the same digits without a minus.
        if (value > 2147483648LL) {
            return std::nullopt;
        }
    }
    value = negative ? -value : value;
    if (value > 2147483647LL) {
        return std::nullopt;
    }
    return qint32(value);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    const QByteArrayView text(reinterpret_cast<const char*>(bytes), qsizetype(size));
    // Compares optionals, so both must reject the text or both must yield the same number.
    if (tqx::parseIniInteger(text) != reference(text)) {
        abort();
    }
    return 0;
}
