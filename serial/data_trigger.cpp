/*
 * Finds a byte pattern in a stream with the Knuth-Morris-Pratt method: the constructor builds the
 * border table once, and feed() falls back through it without rereading earlier bytes.
 */
#include "data_trigger.h"

namespace tqx {

char upperCaseAnsi(char c) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= 0xE0 && u <= 0xFE && u != 0xF7)) {
        return char(u - 0x20);
    }
    return c;
}

DataMatcher::DataMatcher(const QByteArray& pattern, bool ignoreCase) : ignoreCase_(ignoreCase) {
    pattern_ = pattern;
    if (ignoreCase_) {
        for (char& c : pattern_) {
            c = upperCaseAnsi(c);
        }
    }
    failure_.resize(pattern_.size());
    int k = 0;
    // "aab" gives 0, 1, 0, so in "aaab" the third "a" falls back to one matched byte, not none.
    for (qsizetype i = 1; i < pattern_.size(); ++i) {
        while (k > 0 && pattern_[i] != pattern_[k]) {
            k = failure_[k - 1];
        }
        if (pattern_[i] == pattern_[k]) {
            ++k;
        }
        failure_[i] = k;
    }
}

bool DataMatcher::feed(char byte) {
    if (pattern_.isEmpty()) {
        return false;
    }
    const char c = ignoreCase_ ? upperCaseAnsi(byte) : byte;
    while (matched_ > 0 && pattern_[matched_] != c) {
        matched_ = failure_[matched_ - 1];
    }
    if (pattern_[matched_] == c) {
        ++matched_;
    }
    if (matched_ == pattern_.size()) {
        // Keeps matched_ a valid index; "aaa" holds "aa" once, not twice.
        matched_ = 0;
        return true;
    }
    return false;
}

} // namespace tqx
