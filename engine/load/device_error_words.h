// The device's own words when it refuses a load ("error 42"): the last line of what it printed
// that reports an error, from the word "error" on, made safe to show and cut at a word after
// kLongestErrorWords characters. Both windows name them beside their own message.
#pragma once

#include <QByteArray>
#include <QString>

namespace tqx {

inline constexpr qsizetype kLongestErrorWords = 60;

// Empty when the output holds no such line.
QString deviceErrorWords(const QByteArray& output);

} // namespace tqx
