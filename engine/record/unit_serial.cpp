/*
 * Decides which text may stand as a unit's serial and finds one in a device's banner. A person's
 * pattern goes through bannerSerialPattern() first, which returns either a ready expression or the
 * problem in words. serialFromBanner() then runs the expression over the start of the device's
 * bytes and puts what it finds through unitSerialProblem(). No state is kept between calls.
 */
#include "record/unit_serial.h"

namespace tqx {

namespace {

bool allowedInSerial(QChar c) {
    // The plain space has category Separator_Space, which the switch refuses, so it is let through
    // first: "A 12" passes, while a no-break space does not.
    if (c == u' ') {
        return true;
    }
    switch (c.category()) {
    case QChar::Other_Control:
    case QChar::Other_Format:
    case QChar::Other_Surrogate:
    case QChar::Other_PrivateUse:
    case QChar::Other_NotAssigned:
    case QChar::Separator_Space:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
        return false;
    default:
        return true;
    }
}

} // namespace

QString unitSerialProblem(const QString& text) {
    const QString serial = text.trimmed();
    if (serial.isEmpty()) {
        return QStringLiteral("it is empty");
    }
    // Characters as a person counts them: one for a letter outside the BMP too.
    if (serial.toUcs4().size() > kUnitSerialLimit) {
        return QStringLiteral("it is longer than %1 characters").arg(kUnitSerialLimit);
    }
    // Bytes that were not UTF-8 all read as this one character: two such serials would be one.
    if (serial.contains(QChar::ReplacementCharacter)) {
        return QStringLiteral("it holds bytes that are not UTF-8 text");
    }
    for (qsizetype i = 0; i < serial.size(); ++i) {
        const QChar c = serial.at(i);
        // A proper pair is judged as one code point, since each half alone has category
        // Other_Surrogate. A half without its partner falls through to allowedInSerial(), which
        // refuses it.
        if (c.isHighSurrogate() && i + 1 < serial.size() && serial.at(i + 1).isLowSurrogate()) {
            const char32_t code = QChar::surrogateToUcs4(c, serial.at(i + 1));
            if (QChar::category(code) == QChar::Other_PrivateUse ||
                QChar::category(code) == QChar::Other_NotAssigned ||
                QChar::category(code) == QChar::Other_Format) {
                return QStringLiteral("it holds a character that is not printable");
            }
            // Steps over the low half, which would be refused if it were looked at alone.
            ++i;
            continue;
        }
        if (!allowedInSerial(c)) {
            return c.category() == QChar::Other_Control
                       ? QStringLiteral("it holds a control character")
                       : QStringLiteral("it holds a character that is not printable");
        }
    }
    return {};
}

BannerSerialPattern bannerSerialPattern(const QString& pattern) {
    BannerSerialPattern result;
    if (pattern.isEmpty()) {
        result.problem = QStringLiteral("the expression is empty");
        return result;
    }
    if (pattern.size() > kBannerPatternLimit) {
        result.problem =
            QStringLiteral("the expression is longer than %1 characters").arg(kBannerPatternLimit);
        return result;
    }
    result.expression.setPattern(pattern);
    // A banner is lines of text: ^ and $ mean a line's start and end.
    result.expression.setPatternOptions(QRegularExpression::MultilineOption);
    if (!result.expression.isValid()) {
        // The offset counts from 0 and people count from 1, so an error at offset 0 is told as
        // character 1.
        result.problem = QStringLiteral("%1 at character %2")
                             .arg(result.expression.errorString())
                             .arg(result.expression.patternErrorOffset() + 1);
        return result;
    }
    if (result.expression.match(QString()).hasMatch()) {
        // An expression that finds something in nothing would name every unit alike.
        result.problem = QStringLiteral("the expression matches empty text");
        return result;
    }
    result.expression.optimize();
    return result;
}

std::optional<QString> serialFromBanner(const QRegularExpression& expression,
                                        const QByteArray& deviceBytes) {
    // An empty pattern is valid to Qt and matches anywhere, so isValid() alone would let a default
    // expression through.
    if (!expression.isValid() || expression.pattern().isEmpty()) {
        return std::nullopt;
    }
    // Latin-1 turns each byte into exactly one character, so no byte can fail to decode and the
    // text is never longer than the limit.
    const QString text = QString::fromLatin1(deviceBytes.left(kBannerSearchLimit));
    const QRegularExpressionMatch match = expression.match(text);
    if (!match.hasMatch()) {
        return std::nullopt;
    }
    QString found = match.captured(0);
    // Alternatives may leave early groups unset: SN=(\d+)|ID=(\w+) on "ID=A7" skips group 1 and
    // takes "A7" from group 2.
    for (int group = 1; group <= expression.captureCount(); ++group) {
        if (match.hasCaptured(group)) {
            found = match.captured(group);
            break;
        }
    }
    found = found.trimmed();
    if (!unitSerialProblem(found).isEmpty()) {
        return std::nullopt;
    }
    return found;
}

} // namespace tqx
