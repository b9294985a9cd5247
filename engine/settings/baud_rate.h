// The line rates every program takes (tqxload-cli's and the station's --baud, the slots file's
// Baud): 50 to 4,000,000 bits a second, the span a serial driver can set. One rule, so that a
// rate one program takes is never refused by another, and a rate no port can be set to is
// refused before any port opens.
#pragma once

#include <QString>
#include <optional>

namespace tqx {

inline constexpr qint32 kLowestBaud = 50;
inline constexpr qint32 kHighestBaud = 4000000;

// The rate `text` gives in decimal, or none when it is no number in that span.
std::optional<qint32> parseBaudRate(const QString& text);

// What --baud or Baud= needs, for a refusal naming `what` and the text given.
QString baudRateRefusal(const QString& what, const QString& text);

} // namespace tqx
