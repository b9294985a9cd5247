/*
 * Turns a trusted comment into a checked ReleaseWords or a refusal saying what is wrong. The
 * comment is decoded, cut at spaces and sorted into four slots; once all are filled, the values
 * are checked one after the other. The first problem ends the parse, so no half-filled result gets
 * out. No signature is looked at here: the caller has to verify the comment before relying on the
 * words.
 */
#include "firmware/release_words.h"

#include <QList>
#include <QRegularExpression>

namespace tqx {

namespace {

constexpr qint64 kLargestRelease = (qint64(1) << 53) - 1;
constexpr qsizetype kLongestWord = 64;

const char* const kExample = "product=TQX520 release=42 version=2.11.0 expires=2027-06-30";

ReleaseWordsParse refused(const QString& why) {
    // Both texts go in with one arg() call, so a "%2" that came in with the comment is shown as it
    // stands.
    return {std::nullopt, QStringLiteral("the trusted comment is not a release (%1); a release is "
                                         "signed with words like \"%2\"")
                              .arg(why, QLatin1String(kExample))};
}

// Works on UTF-16 units, so a character outside the basic plane fails: isPrint() accepts no
// surrogates.
bool printableWord(const QString& text) {
    for (const QChar c : text) {
        if (c.unicode() <= 0x20 || c.unicode() == 0x7F || !c.isPrint()) {
            return false;
        }
    }
    return true;
}

} // namespace

ReleaseWordsParse parseReleaseWords(const QByteArray& trustedComment) {
    const QString text = QString::fromUtf8(trustedComment);
    // fromUtf8() does not fail on bad bytes but puts replacement characters in, which show up as a
    // difference on encoding back.
    if (text.toUtf8() != trustedComment) {
        return refused(QStringLiteral("it is not UTF-8"));
    }
    std::optional<QString> product, number, version, expires;
    for (const QString& word : text.split(u' ', Qt::SkipEmptyParts)) {
        const qsizetype equals = word.indexOf(u'=');
        // -1 is a word without '=', 0 one without a name. The first '=' divides, so "version=a=b"
        // has the value "a=b"; an empty value fills its slot and is refused by the value checks
        // below.
        if (equals <= 0) {
            return refused(QStringLiteral("\"%1\" is not a word of the form name=value").arg(word));
        }
        const QString name = word.left(equals);
        const QString value = word.mid(equals + 1);
        std::optional<QString>* slot = name == u"product"   ? &product
                                       : name == u"release" ? &number
                                       : name == u"version" ? &version
                                       : name == u"expires" ? &expires
                                                            : nullptr;
        if (slot == nullptr) {
            return refused(QStringLiteral("\"%1\" is not a word a release has").arg(name));
        }
        if (slot->has_value()) {
            return refused(QStringLiteral("\"%1\" is given twice").arg(name));
        }
        *slot = value;
    }
    for (const auto& [given, name] :
         {std::pair{&product, "product"}, std::pair{&number, "release"},
          std::pair{&version, "version"}, std::pair{&expires, "expires"}}) {
        if (!given->has_value()) {
            return refused(QStringLiteral("it has no %1=").arg(QLatin1String(name)));
        }
    }
    ReleaseWords words;
    static const QRegularExpression productName(QStringLiteral("^[A-Za-z0-9._-]{1,64}$"));
    if (!productName.match(*product).hasMatch()) {
        return refused(QStringLiteral("product=%1 is not 1 to 64 letters, digits, '.', '_' or "
                                      "'-'")
                           .arg(*product));
    }
    words.product = *product;
    static const QRegularExpression digits(QStringLiteral("^[0-9]{1,16}$"));
    // Sixteen digits are enough for the largest number allowed, 9007199254740991, and cannot
    // overflow qint64. Leading zeros pass: "0042" is 42.
    bool ok = digits.match(*number).hasMatch();
    words.number = ok ? number->toLongLong(&ok) : 0;
    if (!ok || words.number < 1 || words.number > kLargestRelease) {
        return refused(QStringLiteral("release=%1 is not a whole number from 1 to %2")
                           .arg(*number)
                           .arg(kLargestRelease));
    }
    if (version->isEmpty() || version->size() > kLongestWord || !printableWord(*version)) {
        return refused(QStringLiteral("version= needs 1 to 64 printable characters"));
    }
    words.version = *version;
    static const QRegularExpression isoDay(QStringLiteral("^[0-9]{4}-[0-9]{2}-[0-9]{2}$"));
    // The pattern checks the form and QDate the calendar: 2027-02-30 has the right form but is no
    // valid date.
    words.expires = QDate::fromString(*expires, Qt::ISODate);
    if (!isoDay.match(*expires).hasMatch() || !words.expires.isValid()) {
        return refused(QStringLiteral("expires=%1 is not a day written YYYY-MM-DD").arg(*expires));
    }
    return {words, {}};
}

// With expires 2027-06-30 this is false on that day and true from 2027-07-01.
bool releaseExpired(const ReleaseWords& release, const QDate& today) {
    return today > release.expires;
}

} // namespace tqx
