// The elapsed-time box's text: minutes and seconds between two readings of the 32-bit
// millisecond clock, each field at least two digits, minutes without upper limit.
#pragma once

#include <QString>

namespace tqx {

// The difference is taken modulo 2^32, so a load across the clock's wrap reads right.
QString elapsedText(quint32 now, quint32 start);

} // namespace tqx
