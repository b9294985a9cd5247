/*
 * Reads single values from an INI file and saves one key at a time, editing the raw bytes so that
 * other lines keep their form. Both directions share the same steps: parseLines records the kinds
 * and byte offsets of the lines, and findKey names the key's line or the place for a new one. A
 * read then unquotes the value or hands back the default. A write checks the names, the folder and
 * the old file, builds the new content in memory and swaps it in through QSaveFile. File content
 * is not kept between calls.
 */
#include "settings_store.h"

#include "settings_error.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tqx {

namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}
bool isQuote(char c) {
    return c == '"' || c == '\'';
}

// The result is a view into s and copies nothing. For all-blank text the two ends meet and the
// view is empty.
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

// Names with non-ASCII letters match only byte for byte, since those bytes are left as they are.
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

// Offsets refer to the whole file content, and name and value point into it, so the parsed data
// must stay alive and unchanged while lines are in use.
struct Line {
    enum Kind { Other, Blank, Comment, Section, Key };
    qsizetype begin = 0; // content, without the line end
    qsizetype end = 0;
    qsizetype next = 0; // first byte after the line end
    Kind kind = Other;
    QByteArrayView name;  // section or key name, trimmed
    QByteArrayView value; // key value, trimmed, still quoted
};

// A line's next is where the following one begins, so no byte falls between two lines. A last line
// without a line end has next equal to the data's size.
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
        // The mark is skipped just for classifying the line; begin stays 0, as the mark is still
        // part of the file's bytes.
        if (line.begin == 0 && text.startsWith("\xEF\xBB\xBF")) {
            text = text.sliced(3);
        }
        text = trimBlanks(text);
        if (text.isEmpty()) {
            line.kind = Line::Blank;
        } else if (text[0] == ';' || text[0] == '#') {
            line.kind = Line::Comment;
        } else if (text[0] == '[') {
            // lastIndexOf lets a section name hold a "]" itself, and text after the last one is
            // dropped.
            const qsizetype close = text.lastIndexOf(']');
            if (close > 0) {
                line.kind = Line::Section;
                line.name = trimBlanks(text.sliced(1, close - 1));
            }
        } else if (const qsizetype eq = text.indexOf('='); eq > 0) {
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

// Lookup and insertion are settled in one scan. The key's first match may lie in a repeated block
// of the section, while the insertion point stays in the first block. An unrecognised line moves
// lastEntry too, but comments and blanks do not, so a trailing comment ends up below a newly added
// key.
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

// Takes off one matching pair at most; a single quote character alone or two different quotes at
// the ends stay.
QByteArray unquote(QByteArrayView value) {
    if (value.size() >= 2 && isQuote(value[0]) && value.back() == value[0]) {
        value = value.sliced(1, value.size() - 2);
    }
    return value.toByteArray();
}

// Keeps a value the same across a save and a read: " a" is written as "\" a\"", since the blank
// would be trimmed otherwise. Quotes inside the value need no escape, because unquote looks at the
// two ends only.
QByteArray quoteIfNeeded(QByteArrayView value) {
    const bool needed =
        !value.isEmpty() && (isBlank(value[0]) || isBlank(value.back()) ||
                             (value.size() >= 2 && isQuote(value[0]) && value.back() == value[0]));
    return needed ? '"' + value.toByteArray() + '"' : value.toByteArray();
}

QString shown(QByteArrayView name) {
    return QString::fromLocal8Bit(name);
}

// Runs before the file is touched. Each refusal throws, so the later checks can index the first
// and last byte of names already known not to be empty.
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

// Root passes every permission check, so a file (or folder) without any write bit counts as
// read-only here whoever runs the program.
bool writablePath(const QByteArray& path, bool wantDirectory) {
    struct stat st {};
    if (::stat(path.constData(), &st) != 0) {
        return false;
    }
    if (S_ISDIR(st.st_mode) != wantDirectory) {
        return false;
    }
    if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
        return false;
    }
    // A folder needs W_OK and X_OK together before a temporary file can be created and renamed in
    // it.
    return ::access(path.constData(), wantDirectory ? (W_OK | X_OK) : W_OK) == 0;
}

// Syncing the folder makes the renamed entry itself durable, which syncing the file's content does
// not cover.
void syncDirectory(const QString& dir) {
    const int fd = ::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd); // best effort: the rename is already done
        ::close(fd);
    }
}

} // namespace

// The form is chosen by the first character after the spaces: "$1F", "x1F" and "0x1F" all give 31,
// while "1F" counts as decimal and fails at the F. An empty text or a prefix or sign without
// digits gives nothing.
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
            // value * 16 fits 32 bits only up to 0x0FFFFFFF. The test looks at the value and not
            // at the number of digits, so leading zeros do no harm.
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
        // Stops before the product could wrap: 214748365 followed by another digit is refused,
        // whatever that digit is.
        if (magnitude > 214748364u) {
            return std::nullopt;
        }
        magnitude = magnitude * 10 + quint32(d - '0');
    }
    if (negative) {
        // The negative range reaches one further than the positive: "-2147483648" is accepted,
        // "2147483648" is not.
        if (magnitude > 2147483648u) {
            return std::nullopt;
        }
        return static_cast<qint32>(0u - magnitude);
    }
    if (magnitude > 2147483647u) {
        return std::nullopt;
    }
    return static_cast<qint32>(magnitude);
}

// Opens and parses the file anew for each call, so a change on disk shows at the next read. A file
// that cannot be opened gives the default just as a missing key does, but a key with an empty
// value gives empty text.
QByteArray SettingsStore::readText(QByteArrayView section, QByteArrayView key,
                                   QByteArrayView defaultValue) const {
    QFile file(path_);
    if (!file.open(QIODevice::ReadOnly)) {
        return defaultValue.toByteArray();
    }
    const QByteArray data = file.readAll();
    // readAll hands back what it got before an error, so without this check a value from a partly
    // read file could be returned.
    if (file.error() != QFileDevice::NoError) {
        return defaultValue.toByteArray();
    }
    const std::vector<Line> lines = parseLines(data);
    const KeyPlace place = findKey(lines, section, key);
    if (place.keyLine < 0) {
        return defaultValue.toByteArray();
    }
    QByteArray value = unquote(lines[size_t(place.keyLine)].value);
    value.truncate(kSettingsValueLimit);
    return value;
}

qint32 SettingsStore::readInteger(QByteArrayView section, QByteArrayView key,
                                  qint32 defaultValue) const {
    // Empty text is no valid number, so a missing key needs no check of its own here.
    return parseIniInteger(readText(section, key, {})).value_or(defaultValue);
}

// Every check comes before QSaveFile opens, so a refused save leaves no temporary file behind.
void SettingsStore::writeText(QByteArrayView section, QByteArrayView key, QByteArrayView value) {
    checkNames(section, key, value);
    const SettingsError unableToWrite(QStringLiteral("Unable to write to %1").arg(path_));

    const QByteArray encodedPath = QFile::encodeName(path_);
    const QFileInfo info(path_);
    // The replacement is made beside the file a symbolic link points to.
    const QString folder =
        QFileInfo(info.exists() ? info.canonicalFilePath() : path_).absolutePath();
    // QSaveFile creates its temporary file in this folder, so a writable settings file alone is
    // not enough.
    if (!writablePath(QFile::encodeName(folder), true)) {
        throw unableToWrite;
    }
    QByteArray data;
    // exists() is false for a symbolic link whose target is missing. isSymLink() brings that case
    // in here, where the stat in writablePath fails and the save is refused.
    if (info.exists() || info.isSymLink()) {
        QFile old(path_);
        if (!writablePath(encodedPath, false) || !old.open(QIODevice::ReadOnly)) {
            throw unableToWrite;
        }
        data = old.readAll();
        if (old.error() != QFileDevice::NoError) {
            throw unableToWrite; // never replace what could not be read whole
        }
    }

    const std::vector<Line> lines = parseLines(data);
    const qsizetype firstBreak = data.indexOf('\n');
    // The first line break sets the style of added lines; content without any LF gets LF.
    const QByteArray eol = (firstBreak > 0 && data[firstBreak - 1] == '\r') ? "\r\n" : "\n";
    const QByteArray entry = key.toByteArray() + '=' + quoteIfNeeded(value);
    const KeyPlace place = findKey(lines, section, key);

    QByteArray out;
    if (place.keyLine >= 0) {
        const Line& line = lines[size_t(place.keyLine)];
        // The old line end stays because the cut is at end, so a replaced line keeps its CRLF or
        // LF.
        out = data.first(line.begin) + entry + data.sliced(line.end);
    } else if (place.sectionLine >= 0) {
        const Line& after = lines[size_t(place.lastEntry)];
        // Only the file's last line can lack a line end (or have a bare CR).
        const char lastByte = data.at(after.next - 1);
        // Without the glue, adding y=2 after an unended last line x=1 would give x=1y=2.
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
            // Puts one blank line before the new section unless the file already ends with one.
            if (lines.back().kind != Line::Blank) {
                out += eol;
            }
        }
        out += '[' + section.toByteArray() + ']' + eol + entry + eol;
    }

    QSaveFile file(path_);
    // commit() renames the finished temporary file over the old one, so up to then others read the
    // old content. A short write counts as a failure.
    if (!file.open(QIODevice::WriteOnly) || file.write(out) != out.size() || !file.commit()) {
        throw unableToWrite; // QSaveFile drops its temporary file; the old one is untouched
    }
    // Comes after commit(), as the rename is what the folder sync has to cover.
    syncDirectory(folder);
}

void SettingsStore::writeInteger(QByteArrayView section, QByteArrayView key, qint32 value) {
    writeText(section, key, QByteArray::number(value));
}

} // namespace tqx
