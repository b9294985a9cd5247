// Text from a record (a host name, a message) made safe to put before a person: control
// characters (C0, DEL, C1), the bidirectional controls and the line and paragraph separators
// are written as visible escapes (\x1b, \u202e), so that no record can clear a terminal,
// retitle it, split a table's row or turn text around, whether on a terminal or on a page.
#pragma once

#include <QString>

namespace tqx {

QString safeText(const QString& text);

} // namespace tqx
