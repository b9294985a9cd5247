/*
 * Reads and edits INI text by locating lines in the raw bytes instead of building a model of the
 * settings. parseLines classifies the lines and records their byte offsets, and findKey picks the
 * line of a key or the spot for a new one. Reading unquotes that line's value, while withEntry
 * splices a new line into the bytes. SettingsStore joins this to the file layer and chooses
 * between its own file and the fallback. A write validates all names first, applies the entries in
 * memory and saves once, so a refused entry leaves the disk untouched.
 */
#include "settings/settings_store.h"

#include "settings/settings_error.h"
#include "settings/settings_file.h"

#include <vector>

namespace tqx {

namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}
bool isQuote(char c) {
    return c == '"' || c == '\'';
}

// Returns a view into the same bytes, so the data behind s must outlive it. All-blank input gives
// an empty view.
QByteArrayView trimBlanks(QByteArrayView s) {
    qsizetype b = 0;
    qsizetype e = s.size();
    while (b < e && isBlank(s[b])) {
        ++b;
    }
    while (e > b && isBlank(s[e - 1])) {
        --e;
    }
    return s.sliced(b, e - b);
}

// Changes A to Z only; bytes above 127 pass through, whatever the locale.
char asciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

bool namesMatch(QByteArrayView a, QByteArrayView b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (qsizetype i = 0; i < a.size(); ++i) {
        if (asciiLower(a[i]) != asciiLower(b[i])) {
            return false;
        }
    }
    return true;
}

bool hasLineBreak(QByteArrayView s) {
    return s.contains('\r') || s.contains('\n');
}

// One physical line as byte offsets into the content. name and value are views into that buffer,
// so a Line is good only while the QByteArray given to parseLines lives unchanged. For a first
// line "a=1" ended by CRLF, begin is 0, end 3 and next 5.
struct Line {
    enum Kind { Other, Blank, Comment, Section, Key };
    qsizetype begin = 0; // content, without the line end
    qsizetype end = 0;
    qsizetype next = 0; // first byte after the line end
    Kind kind = Other;
    QByteArrayView name;  // section or key name, trimmed
    QByteArrayView value; // key value, trimmed, still quoted
};

// The lines cover the data without gaps, as begin is the previous line's next. That lets withEntry
// rebuild the file around a single line. Empty data gives no lines.
std::vector<Line> parseLines(const QByteArray& data) {
    std::vector<Line> lines;
    const QByteArrayView all(data);
    qsizetype pos = 0;
    while (pos < all.size()) {
        Line line;
        line.begin = pos;
        qsizetype nl = all.indexOf('\n', pos);
        line.next = nl < 0 ? all.size() : nl + 1;
        line.end = nl < 0 ? all.size() : nl;
        if (line.end > line.begin && all[line.end - 1] == '\r') {
            --line.end;
        }
        QByteArrayView text = all.sliced(line.begin, line.end - line.begin);
        if (line.begin == 0 && text.startsWith("\xEF\xBB\xBF")) {
            text = text.sliced(3);
        }
        text = trimBlanks(text);
        if (text.isEmpty()) {
            line.kind = Line::Blank;
        } else if (text[0] == ';' || text[0] == '#') {
            line.kind = Line::Comment;
        } else if (text[0] == '[') {
            // The last bracket closes the name, so "[a]b]" names the section "a]b". Without a
            // closing bracket the line stays Other.
            const qsizetype close = text.lastIndexOf(']');
            if (close > 0) {
                line.kind = Line::Section;
                line.name = trimBlanks(text.sliced(1, close - 1));
            }
        } else if (const qsizetype eq = text.indexOf('='); eq > 0) {
            // A line that starts with "=" has no name, so eq > 0 leaves it as Other.
            line.kind = Line::Key;
            line.name = trimBlanks(text.first(eq));
            line.value = trimBlanks(text.sliced(eq + 1));
        }
        lines.push_back(line);
        pos = line.next;
    }
    return lines;
}

// Where a key's line is, and where a new one would go.
struct KeyPlace {
    qsizetype keyLine = -1;     // the first line of the key in the section
    qsizetype sectionLine = -1; // the section's first header
    qsizetype lastEntry = -1;   // last header, key or other entry in that first block
};

// Goes through all lines, since a section may come in several blocks: the key may turn up in a
// later one, but sectionLine and lastEntry describe the first. Blank and comment lines do not move
// lastEntry, so a new key lands before the blank line that parts two sections. For lines [A], x=1,
// blank, [B], lastEntry for A is 1.
KeyPlace findKey(const std::vector<Line>& lines, QByteArrayView section, QByteArrayView key) {
    KeyPlace place;
    bool inSection = false;
    bool inFirstBlock = false;
    for (qsizetype i = 0; i < qsizetype(lines.size()); ++i) {
        const Line& line = lines[size_t(i)];
        if (line.kind == Line::Section) {
            inSection = namesMatch(line.name, section);
            inFirstBlock = inSection && place.sectionLine < 0;
            if (inFirstBlock) {
                place.sectionLine = i;
                place.lastEntry = i;
            }
            continue;
        }
        if (!inSection) {
            continue;
        }
        if (line.kind == Line::Key && place.keyLine < 0 && namesMatch(line.name, key)) {
            place.keyLine = i;
        }
        if (inFirstBlock && (line.kind == Line::Key || line.kind == Line::Other)) {
            place.lastEntry = i;
        }
    }
    return place;
}

QByteArray unquote(QByteArrayView value) {
    if (value.size() >= 2 && isQuote(value[0]) && value.back() == value[0]) {
        value = value.sliced(1, value.size() - 2);
    }
    return value.toByteArray();
}

// Counterpart of unquote: adds a pair where reading would trim blanks or strip the value's own
// quotes. The value 'a', single quotes included, is stored as "'a'" and reads back as 'a'.
QByteArray quoteIfNeeded(QByteArrayView value) {
    const bool needed =
        !value.isEmpty() && (isBlank(value[0]) || isBlank(value.back()) ||
                             (value.size() >= 2 && isQuote(value[0]) && value.back() == value[0]));
    return needed ? '"' + value.toByteArray() + '"' : value.toByteArray();
}

QString shown(QByteArrayView name) {
    return QString::fromLocal8Bit(name);
}

// Refuses names that parseLines would split, trim or classify differently. The order counts:
// refuse throws, so key[0] in the last check is reached only with a non-empty key.
void checkNames(QByteArrayView section, QByteArrayView key, QByteArrayView value) {
    auto refuse = [](const QString& what, const QString& why) {
        throw SettingsError(QStringLiteral("%1 cannot be stored: %2.").arg(what, why));
    };
    const QString sectionText = QStringLiteral("The section name \"%1\"").arg(shown(section));
    const QString keyText = QStringLiteral("The key name \"%1\"").arg(shown(key));
    if (hasLineBreak(section)) {
        refuse(sectionText, QStringLiteral("it contains a line break"));
    }
    if (hasLineBreak(key)) {
        refuse(keyText, QStringLiteral("it contains a line break"));
    }
    if (hasLineBreak(value)) {
        refuse(
            QStringLiteral("The value of \"%1\" in section \"%2\"").arg(shown(key), shown(section)),
            QStringLiteral("it contains a line break. Remove the line break and try again"));
    }
    if (section.isEmpty() || isBlank(section[0]) || isBlank(section.back())) {
        refuse(sectionText, QStringLiteral("it is empty or has blanks at either end"));
    }
    if (key.isEmpty() || isBlank(key[0]) || isBlank(key.back())) {
        refuse(keyText, QStringLiteral("it is empty or has blanks at either end"));
    }
    if (key.contains('=') || key[0] == '[' || key[0] == ';' || key[0] == '#') {
        refuse(keyText, QStringLiteral("it holds \"=\" or starts with \"[\", \";\" or \"#\""));
    }
}

// The file's content with the key set to value; every other line stays byte-for-byte.
QByteArray withEntry(const QByteArray& data, QByteArrayView section, QByteArrayView key,
                     QByteArrayView value) {
    const std::vector<Line> lines = parseLines(data);
    const qsizetype firstBreak = data.indexOf('\n');
    const QByteArray eol = (firstBreak > 0 && data[firstBreak - 1] == '\r') ? "\r\n" : "\n";
    const QByteArray entry = key.toByteArray() + '=' + quoteIfNeeded(value);
    const KeyPlace place = findKey(lines, section, key);

    QByteArray out;
    if (place.keyLine >= 0) {
        const Line& line = lines[size_t(place.keyLine)];
        // Cutting at end rather than next keeps the old line's own line end.
        out = data.first(line.begin) + entry + data.sliced(line.end);
    } else if (place.sectionLine >= 0) {
        const Line& after = lines[size_t(place.lastEntry)];
        // Only the file's last line can lack a line end (or have a bare CR).
        const char lastByte = data.at(after.next - 1);
        // Finishes an unended last line first, or the entry would run on from it; a bare CR gets
        // just the LF it lacks.
        const QByteArray glue = lastByte == '\n' ? QByteArray() : lastByte == '\r' ? "\n" : eol;
        out = data.first(after.next) + glue + entry + eol + data.sliced(after.next);
    } else {
        out = data;
        if (!out.isEmpty()) {
            if (out.endsWith('\r')) {
                out += '\n';
            } else if (!out.endsWith('\n')) {
                out += eol;
            }
            // Data that is not empty has at least one line, so back() is valid here.
            if (lines.back().kind != Line::Blank) {
                out += eol;
            }
        }
        out += '[' + section.toByteArray() + ']' + eol + entry + eol;
    }
    return out;
}

} // namespace

// Walks the text once and accepts it only when the digits run to its end, so "12 " and "0x" give
// nothing. "010" is decimal 10, and a sign goes with decimal digits only: "-$10" is invalid.
std::optional<qint32> parseIniInteger(QByteArrayView text) {
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (i < n && text[i] == ' ') {
        ++i;
    }
    if (i == n) {
        return std::nullopt;
    }
    const char c = text[i];
    const bool hex = c == '$' || c == 'x' || c == 'X' ||
                     (c == '0' && i + 1 < n && (text[i + 1] == 'x' || text[i + 1] == 'X'));
    if (hex) {
        i += (c == '0') ? 2 : 1;
        if (i == n) {
            return std::nullopt;
        }
        quint32 value = 0;
        for (; i < n; ++i) {
            const char d = text[i];
            quint32 digit;
            if (d >= '0' && d <= '9') {
                digit = quint32(d - '0');
            } else if (d >= 'a' && d <= 'f') {
                digit = quint32(d - 'a' + 10);
            } else if (d >= 'A' && d <= 'F') {
                digit = quint32(d - 'A' + 10);
            } else {
                return std::nullopt;
            }
            // Tested before multiplying, because above 0x0FFFFFFF another digit would push bits
            // out of the 32. "$FFFFFFFF" passes and becomes -1; "$100000000" is refused at its
            // ninth digit.
            if (value > 0x0FFFFFFFu) {
                return std::nullopt;
            }
            value = value * 16 + digit;
        }
        return static_cast<qint32>(value); // two's complement
    }
    bool negative = false;
    if (c == '+' || c == '-') {
        negative = c == '-';
        ++i;
    }
    if (i == n) {
        return std::nullopt;
    }
    quint32 magnitude = 0;
    for (; i < n; ++i) {
        const char d = text[i];
        if (d < '0' || d > '9') {
            return std::nullopt;
        }
        // The largest value let through gives 214748364 * 10 + 9 = 2147483649, which still fits
        // quint32, so the exact signed limits can wait until after the loop.
        if (magnitude > 214748364u) {
            return std::nullopt;
        }
        magnitude = magnitude * 10 + quint32(d - '0');
    }
    if (negative) {
        if (magnitude > 2147483648u) {
            return std::nullopt;
        }
        // Negated as unsigned, because 2147483648 has no positive qint32; "-2147483648" gives the
        // lowest qint32.
        return static_cast<qint32>(0u - magnitude);
    }
    if (magnitude > 2147483647u) {
        return std::nullopt;
    }
    return static_cast<qint32>(magnitude);
}

// The fallback stands in for the whole file; keys of the two are not merged. An unreadable own
// file is returned as such, and an unreadable fallback leaves the status Missing.
SettingsFileContent SettingsStore::content() const {
    SettingsFileContent own = readSettingsFile(path_);
    if (own.status == SettingsFileContent::Missing && !fallbackPath_.isEmpty()) {
        SettingsFileContent fallback = readSettingsFile(fallbackPath_);
        if (fallback.status == SettingsFileContent::Read) {
            return fallback;
        }
    }
    return own;
}

// Repeats the choice made in content() and must stay in step with it, or the path told would not
// be the file the values came from.
QString SettingsStore::readPath() const {
    if (!fallbackPath_.isEmpty() &&
        readSettingsFile(path_).status == SettingsFileContent::Missing &&
        readSettingsFile(fallbackPath_).status == SettingsFileContent::Read) {
        return fallbackPath_;
    }
    return path_;
}

// The fallback is examined only when reading would turn to it, so its faults stay untold while the
// own file exists.
std::optional<SettingsReadProblem> SettingsStore::readProblem() const {
    const SettingsFileContent own = readSettingsFile(path_);
    if (own.status == SettingsFileContent::Unreadable) {
        return SettingsReadProblem{path_, own.reason};
    }
    if (own.status == SettingsFileContent::Missing && !fallbackPath_.isEmpty()) {
        const SettingsFileContent fallback = readSettingsFile(fallbackPath_);
        if (fallback.status == SettingsFileContent::Unreadable) {
            return SettingsReadProblem{fallbackPath_, fallback.reason};
        }
    }
    return std::nullopt;
}

QByteArray SettingsStore::readText(QByteArrayView section, QByteArrayView key,
                                   QByteArrayView defaultValue) const {
    const SettingsFileContent file = content();
    if (file.status != SettingsFileContent::Read) {
        return defaultValue.toByteArray();
    }
    const std::vector<Line> lines = parseLines(file.data);
    const KeyPlace place = findKey(lines, section, key);
    if (place.keyLine < 0) {
        return defaultValue.toByteArray();
    }
    // The quotes go before the cut, so the limit counts bytes of the value itself.
    QByteArray value = unquote(lines[size_t(place.keyLine)].value);
    value.truncate(kSettingsValueLimit);
    return value;
}

qint32 SettingsStore::readInteger(QByteArrayView section, QByteArrayView key,
                                  qint32 defaultValue) const {
    // With an empty default, a missing key, an empty value and an invalid number all end in
    // defaultValue.
    return parseIniInteger(readText(section, key, {})).value_or(defaultValue);
}

void SettingsStore::writeText(QByteArrayView section, QByteArrayView key, QByteArrayView value) {
    writeEntries(section, {{key.toByteArray(), value.toByteArray()}});
}

void SettingsStore::writeEntries(QByteArrayView section, const QList<SettingsEntry>& entries) {
    for (const SettingsEntry& entry : entries) {
        checkNames(section, entry.key, entry.value);
    }
    const SettingsFileContent own = readSettingsFile(path_);
    if (own.status == SettingsFileContent::Unreadable) {
        // Never replace what could not be read whole.
        throw SettingsError(QStringLiteral("Unable to write to %1 (%2)").arg(path_, own.reason));
    }
    QByteArray data = own.data;
    if (own.status == SettingsFileContent::Missing && !fallbackPath_.isEmpty()) {
        // A first save starts from the site defaults, so that they stay in force.
        const SettingsFileContent fallback = readSettingsFile(fallbackPath_);
        if (fallback.status == SettingsFileContent::Read) {
            data = fallback.data;
        }
    }
    for (const SettingsEntry& entry : entries) {
        // Each pass parses the result of the one before, because an edit shifts later offsets. A
        // key listed twice therefore ends with its last value.
        data = withEntry(data, section, entry.key, entry.value);
    }
    saveSettingsFile(path_, data);
}

void SettingsStore::writeInteger(QByteArrayView section, QByteArrayView key, qint32 value) {
    writeText(section, key, QByteArray::number(value));
}

} // namespace tqx
