// Room text/: text from outside made safe to show. Includes nothing of the other rooms.

// Text that came from outside (a signature's comment, a device, a host name) as it may be
// written to a terminal, an event, a record or a page: nothing in it can steer what shows it.
// C0 and C1 controls and DEL become \xNN, and the bidirectional controls (U+202A to U+202E,
// U+2066 to U+2069) and the line and paragraph separators (U+2028, U+2029) become \u{NNNN},
// so that text can neither clear a screen, retitle a window, reverse what follows it, nor
// break a line.
#pragma once

#include <QString>

namespace tqx {

QString escapedControls(const QString& text);

// The same for bytes that should be UTF-8; what is not UTF-8 shows as U+FFFD.
QString escapedControls(const QByteArray& utf8);

} // namespace tqx
