// Matching of one data trigger against the received stream, byte by byte.
// The stream may arrive in any split; after a match the search starts afresh with the next
// byte, so consecutive matches never share bytes. Works for any pattern, overlapping or not.
#pragma once

#include <QByteArray>
#include <QList>

namespace tqx {

inline constexpr int kDataTriggerMaxLength = 21;

// Upper-casing as an 8-bit Western code page does it: a-z, and the accented small letters
// 0xE0-0xFE except the division sign 0xF7.
char upperCaseAnsi(char c);

class DataMatcher {
public:
    DataMatcher() = default;
    DataMatcher(const QByteArray& pattern, bool ignoreCase); // pattern of 1..21 bytes
    // Feeds one received byte; true when it completes an occurrence.
    bool feed(char byte);
    void restart() { matched_ = 0; }

private:
    QByteArray pattern_;
    QList<int> failure_; // failure_[i]: longest proper border of pattern_[0..i]
    bool ignoreCase_ = false;
    int matched_ = 0;
};

} // namespace tqx
