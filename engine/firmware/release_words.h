// A release is its signature's trusted comment: "product=NAME release=N version=TEXT
// expires=YYYY-MM-DD", words in any order, each exactly once. The comment is covered by the
// global signature, so once the signature is valid these words are the release engineer's.
// `release` only grows for a product; `expires` is the last day the release may be loaded.
#pragma once

#include <QByteArray>
#include <QDate>
#include <QString>
#include <optional>

namespace tqx {

struct ReleaseWords {
    QString product;   // letters, digits, '.', '_', '-'; 1 to 64 of them
    qint64 number = 0; // 1 to 2^53-1, so that JSON carries it exactly
    QString version;   // printable, no spaces; 1 to 64 characters
    QDate expires;

    bool operator==(const ReleaseWords&) const = default;
};

struct ReleaseWordsParse {
    std::optional<ReleaseWords> words;
    QString error; // what is wrong with the comment, in words; empty when words is there
};

ReleaseWordsParse parseReleaseWords(const QByteArray& trustedComment);

// Whether the release may still be loaded on `today` (the expiry day included).
bool releaseExpired(const ReleaseWords& release, const QDate& today);

} // namespace tqx
