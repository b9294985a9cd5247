// A unit's own serial number and where it came from, for the load record: given on the
// command line, scanned from its label at the station, or read from the device's banner
// through a person's regular expression.
//
// A serial is plain text a person can read back: 1 to kUnitSerialLimit characters, trimmed,
// with no control, format or separator characters other than the space. The expression is
// checked once, before any load; it runs only over the first kBannerSearchLimit bytes the
// device printed before the go-ahead, so that no expression can hold a load for long.
#pragma once

#include <QByteArray>
#include <QRegularExpression>
#include <QString>
#include <optional>

namespace tqx {

inline constexpr qsizetype kUnitSerialLimit = 64;
inline constexpr qsizetype kBannerSearchLimit = 1024;
inline constexpr qsizetype kBannerPatternLimit = 256;

// How the record's unit.serial_source names each source.
inline constexpr char kSerialSourceGiven[] = "given";
inline constexpr char kSerialSourceScan[] = "scan";
inline constexpr char kSerialSourceBanner[] = "banner";

// Why text cannot be a serial, in a few words ("it is longer than 64 characters"); empty when it
// can. The text is taken trimmed.
QString unitSerialProblem(const QString& text);

// A regular expression for finding the serial in the banner (^ and $ at every line), or why it
// cannot be one.
struct BannerSerialPattern {
    QRegularExpression expression;
    QString problem; // empty when the expression is usable
};
BannerSerialPattern bannerSerialPattern(const QString& pattern);

// The serial the expression finds in what the device printed: its first capture group that
// matched, else the whole match, trimmed. Nothing when it does not match or what it found
// cannot be a serial.
std::optional<QString> serialFromBanner(const QRegularExpression& expression,
                                        const QByteArray& deviceBytes);

} // namespace tqx
