/*
 * Turns control, bidirectional and line-separating characters into visible escapes; text without
 * them comes back unchanged, and UTF-8 bytes are decoded first.
 */
#include "text/safe_text.h"

#include <QList>

namespace tqx {

namespace {

bool steers(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069) || c == 0x2028 || c == 0x2029;
}

} // namespace

QString escapedControls(const QString& text) {
    // Works on whole code points, so a surrogate pair is copied as one character.
    const QList<uint> codes = text.toUcs4();
    bool clean = true;
    for (const char32_t c : codes) {
        if (steers(c)) {
            clean = false;
            break;
        }
    }
    if (clean) {
        return text;
    }
    QString out;
    out.reserve(text.size() + 16);
    for (const char32_t c : codes) {
        if (!steers(c)) {
            out += QString::fromUcs4(&c, 1);
        } else if (c <= 0xFF) {
            out += QStringLiteral("\\x%1")
                       .arg(uint(c), 2, 16, QLatin1Char('0'))
                       .toUpper()
                       .replace(QLatin1String("\\X"), QLatin1String("\\x"));
        } else {
            out += QStringLiteral("\\u{%1}")
                       .arg(uint(c), 4, 16, QLatin1Char('0'))
                       .toUpper()
                       .replace(QLatin1String("\\U"), QLatin1String("\\u"));
        }
    }
    return out;
}

QString escapedControls(const QByteArray& utf8) {
    return escapedControls(QString::fromUtf8(utf8));
}

} // namespace tqx
