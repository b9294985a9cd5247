/*
 * Reads the line once from left to right and keeps views into the caller's bytes, so the line must
 * outlive the object and every view taken from it. The skip helpers share one contract: given the
 * index where a token starts, they return the index just past it, or -1 when it is malformed.
 * parse() chains them and checks the punctuation between tokens, which also catches text left over
 * after one. Values are stored as written, and integer() converts only when asked.
 */
#include "run/flat_json_object.h"

#include <cctype>
#include <charconv>

namespace tqx::station {

namespace {

// The only white space left: the line has no control bytes.
bool isSpace(char c) {
    return c == ' ';
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

qsizetype skipSpace(QByteArrayView s, qsizetype at) {
    while (at < s.size() && isSpace(s[at])) {
        ++at;
    }
    return at;
}

// Past the string that opens at `at` (a quote), or -1. `escaped` tells whether it held any.
qsizetype skipString(QByteArrayView s, qsizetype at, bool& escaped) {
    escaped = false;
    for (qsizetype i = at + 1; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '"') {
            return i + 1;
        }
        if (c != '\\') {
            continue;
        }
        escaped = true;
        // Consuming the character after the backslash here keeps an escaped quote from ending the
        // string. A backslash with nothing behind it fails.
        if (++i >= s.size()) {
            return -1;
        }
        switch (s[i]) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
            break;
        case 'u':
            for (int k = 0; k < 4; ++k) {
                if (++i >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i]))) {
                    return -1;
                }
            }
            break;
        default:
            return -1;
        }
    }
    return -1;
}

// Past the number, true, false or null that starts at `at`, or -1; by JSON's grammar.
qsizetype skipScalar(QByteArrayView s, qsizetype at) {
    if (s[at] == 't' || s[at] == 'f' || s[at] == 'n') {
        for (const QByteArrayView word :
             {QByteArrayView("true"), QByteArrayView("false"), QByteArrayView("null")}) {
            // Only the start is compared, so "truex" passes as "true"; parse() then refuses the x,
            // being neither a comma nor a closing brace.
            if (s.sliced(at).startsWith(word)) {
                return at + word.size();
            }
        }
        return -1;
    }
    qsizetype i = at;
    if (i < s.size() && s[i] == '-') {
        ++i;
    }
    // A leading zero ends the integer part. For "012" the scan stops after the 0, and parse()
    // refuses the 1 that follows.
    if (i < s.size() && s[i] == '0') {
        ++i;
    } else if (i < s.size() && isDigit(s[i])) {
        while (i < s.size() && isDigit(s[i])) {
            ++i;
        }
    } else {
        return -1;
    }
    if (i < s.size() && s[i] == '.') {
        const qsizetype digits = ++i;
        while (i < s.size() && isDigit(s[i])) {
            ++i;
        }
        // At least one digit must follow the point, so "1." fails here; the exponent below keeps
        // the same rule for "1e" and "1e+".
        if (i == digits) {
            return -1;
        }
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        if (++i < s.size() && (s[i] == '+' || s[i] == '-')) {
            ++i;
        }
        const qsizetype digits = i;
        while (i < s.size() && isDigit(s[i])) {
            ++i;
        }
        if (i == digits) {
            return -1;
        }
    }
    // A number beyond what a double holds is not JSON to Qt's parser; leave it to that.
    double value = 0;
    // The converted value is dropped; only the error counts. "1e999" fits the grammar but is out
    // of range, so it is refused.
    if (std::from_chars(s.data() + at, s.data() + i, value).ec != std::errc()) {
        return -1;
    }
    return i;
}

} // namespace

std::optional<FlatJsonObject> FlatJsonObject::parse(QByteArrayView line) {
    for (const char c : line) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7f) {
            return std::nullopt; // a control byte, or anything beyond ASCII
        }
    }
    FlatJsonObject object;
    qsizetype i = skipSpace(line, 0);
    if (i >= line.size() || line[i] != '{') {
        return std::nullopt;
    }
    i = skipSpace(line, i + 1);
    if (i < line.size() && line[i] == '}') {
        return skipSpace(line, i + 1) == line.size() ? std::optional(object) : std::nullopt;
    }
    for (;;) {
        // The count is tested before a member is stored, so a seventeenth is refused instead of
        // running past the array. A trailing comma fails here too, since the brace after it is not
        // a quote.
        if (i >= line.size() || line[i] != '"' || object.count_ == kMaxMembers) {
            return std::nullopt;
        }
        bool escaped = false;
        const qsizetype keyEnd = skipString(line, i, escaped);
        if (keyEnd < 0 || escaped) {
            return std::nullopt;
        }
        // keyEnd lies past the closing quote, so both quotes are cut off: in {"a":1}, i is 1 and
        // keyEnd is 4, which gives one byte from index 2.
        const QByteArrayView key = line.sliced(i + 1, keyEnd - i - 2);
        if (object.find(key) != nullptr) {
            return std::nullopt;
        }
        i = skipSpace(line, keyEnd);
        if (i >= line.size() || line[i] != ':') {
            return std::nullopt;
        }
        i = skipSpace(line, i + 1);
        if (i >= line.size() || line[i] == '{' || line[i] == '[') {
            return std::nullopt;
        }
        const qsizetype valueEnd =
            line[i] == '"' ? skipString(line, i, escaped) : skipScalar(line, i);
        if (valueEnd < 0) {
            return std::nullopt;
        }
        // The value keeps its quotes, which is how plainString() and integer() tell "5" from 5.
        object.members_[size_t(object.count_++)] = {key, line.sliced(i, valueEnd - i)};
        i = skipSpace(line, valueEnd);
        if (i < line.size() && line[i] == ',') {
            i = skipSpace(line, i + 1);
            continue;
        }
        if (i < line.size() && line[i] == '}') {
            return skipSpace(line, i + 1) == line.size() ? std::optional(object) : std::nullopt;
        }
        return std::nullopt;
    }
}

const FlatJsonObject::Member* FlatJsonObject::find(QByteArrayView key) const {
    for (int m = 0; m < count_; ++m) {
        if (members_[size_t(m)].key == key) {
            return &members_[size_t(m)];
        }
    }
    return nullptr;
}

std::optional<QByteArrayView> FlatJsonObject::plainString(QByteArrayView key) const {
    const Member* m = find(key);
    // skipString() has already found the closing quote of a value that opens with one, so it holds
    // at least two characters to cut.
    if (m == nullptr || !m->value.startsWith('"') || m->value.contains('\\')) {
        return std::nullopt;
    }
    return m->value.sliced(1, m->value.size() - 2);
}

std::optional<qint64> FlatJsonObject::integer(QByteArrayView key) const {
    const Member* m = find(key);
    if (m == nullptr) {
        return std::nullopt;
    }
    qint64 value = 0;
    const char* end = m->value.data() + m->value.size();
    // For 12.5 the conversion reads 12 and stops at the point; as stop is then not the end, the
    // value is refused rather than cut short.
    const auto [stop, error] = std::from_chars(m->value.data(), end, value);
    if (error != std::errc() || stop != end) {
        return std::nullopt; // a string, a literal, a fraction, an exponent, or too big
    }
    return value;
}

} // namespace tqx::station
