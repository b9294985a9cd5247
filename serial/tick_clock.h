// The millisecond clock and the 55 ms tick that all protocol time limits are counted in.
// The clock is free-running and 32 bits wide: differences are always taken modulo 2^32.
#pragma once

#include <QtGlobal>

namespace tqx {

inline constexpr quint32 kTickMs = 55;

// Milliseconds of a monotonic clock, truncated to 32 bits.
quint32 millisecondClock();

inline quint32 tickCount() {
    return millisecondClock() / kTickMs;
}

} // namespace tqx
