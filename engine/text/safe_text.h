// Room text/: text from outside made safe to show. Includes nothing of the other rooms.

// Text from outside (a signature's comment, a record's host name or message) made safe to put
// before a person: control characters (C0, DEL, C1), the bidirectional controls and marks and
// the line and paragraph separators are written as visible escapes (\x1b, \u202e), so that no
// such text can clear a terminal, retitle it, split a table's row or turn text around, whether
// on a terminal, in an event, a record or on a page.
#pragma once

#include <QByteArray>
#include <QString>

namespace tqx {

QString safeText(const QString& text);

// The same for bytes that should be UTF-8; what is not UTF-8 shows as U+FFFD.
QString safeText(const QByteArray& utf8);

} // namespace tqx
