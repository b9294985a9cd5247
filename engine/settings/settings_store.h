// A plain INI text file, read one key at a time and saved one section's keys at a time.
// Nothing is cached: every call reads the file afresh, and every save replaces the whole file
// in one step (settings_file.h tells how, and which files are refused).
//
// Text rules (reading):
// - Names and values are 8-bit text, passed through without any conversion.
// - CRLF and LF line ends read alike; a UTF-8 byte order mark before the first line is
//   ignored.
// - A line "[name]" starts a section; a line "key=value" (split at the first "=") is a key;
//   lines starting with ";" or "#" are comments; anything else is ignored. Keys before the
//   first section belong to none.
// - Section and key names match regardless of ASCII letter case.
// - Blanks (spaces, tabs) around names and values are trimmed; a value keeps its inner
//   blanks. A value wrapped in a pair of double (or single) quotes loses that one pair.
// - A section that appears twice reads as one; of duplicate keys the first one wins.
// - A value is cut to its first 2047 bytes.
// Missing file, section or key, or an unreadable file, give the caller's default. A store
// may have a fallback file (site-wide defaults) that is read while its own file is missing.
//
// Writing:
// - Every other line stays byte-for-byte. The key's line is replaced in place, or the key
//   is added after the last entry of its section, or "[section]" and the key are added at
//   the end of the file (after a blank line). New lines follow the file's line-end style
//   (that of its first line; LF for a new file).
// - A value with blanks at either end, or one that itself starts and ends with the same
//   quote, is written in double quotes, so that it reads back unchanged (up to 2047 bytes).
// - All keys of one save go into the file together: where the folder is writable, a failed
//   or interrupted save leaves the old file whole (settings_file.h). A first save starts
//   from the fallback file's content.
// - A file that cannot be written (judged by its mode bits as well, so that it stays
//   read-only even for root), a folder where the file cannot be created, or an existing
//   file that cannot be read: SettingsError "Unable to write to <path as bound>", nothing
//   changed.
// - A value, key or section holding a line break (CR or LF), or a name that could not be
//   read back as written: SettingsError saying so, nothing written.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <optional>

namespace tqx {

// Longest value a read returns, in bytes.
inline constexpr qsizetype kSettingsValueLimit = 2047;

// The integer rule: leading spaces (code 32 only) skipped; then either a hexadecimal form
// ("$", "x", "X", "0x" or "0X", then hex digits to the end; at most 32 significant bits,
// read as two's complement) or a decimal form (optional "+" or "-", then digits to the end,
// within the signed 32-bit range). Anything else, trailing blanks included, is invalid.
std::optional<qint32> parseIniInteger(QByteArrayView text);

struct SettingsEntry {
    QByteArray key;
    QByteArray value;
};

// Why the file that reading would use exists but cannot be read.
struct SettingsReadProblem {
    QString path;
    QString reason;
};

struct SettingsFileContent;

class SettingsStore {
public:
    // Only remembers the paths; no file is touched.
    explicit SettingsStore(QString path, QString fallbackPath = {})
        : path_(std::move(path)), fallbackPath_(std::move(fallbackPath)) {}

    const QString& path() const { return path_; }
    // The file reading takes its values from: the fallback while the own file is missing and
    // the fallback can be read, else the own file.
    QString readPath() const;

    std::optional<SettingsReadProblem> readProblem() const;

    QByteArray readText(QByteArrayView section, QByteArrayView key,
                        QByteArrayView defaultValue) const;
    // readText with an empty default, then the integer rule; the default when invalid.
    qint32 readInteger(QByteArrayView section, QByteArrayView key, qint32 defaultValue) const;

    // Throws SettingsError; see the header comment. Each is one save.
    void writeText(QByteArrayView section, QByteArrayView key, QByteArrayView value);
    void writeEntries(QByteArrayView section, const QList<SettingsEntry>& entries);
    // Signed decimal, the "%d" form.
    void writeInteger(QByteArrayView section, QByteArrayView key, qint32 value);

private:
    SettingsFileContent content() const;

    QString path_;
    QString fallbackPath_;
};

} // namespace tqx
