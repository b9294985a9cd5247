/*
 * Reads a line rate from text and words the refusal, both by the same two limits.
 */
#include "settings/baud_rate.h"

namespace tqx {

std::optional<qint32> parseBaudRate(const QString& text) {
    bool ok = false;
    // Read in 64 bits, so 5000000000 fails on range; a value within the limits fits the 32-bit
    // result.
    const qint64 value = text.toLongLong(&ok, 10);
    if (!ok || value < kLowestBaud || value > kHighestBaud) {
        return std::nullopt;
    }
    return qint32(value);
}

QString baudRateRefusal(const QString& what, const QString& text) {
    return QStringLiteral("%1 needs a rate in bits per second from %2 to %3, such as 38400 or "
                          "115200, not \"%4\".")
        .arg(what)
        .arg(kLowestBaud)
        .arg(kHighestBaud)
        .arg(text);
}

} // namespace tqx
