// The 1 ms system timer resolution the protocol's tick timing relies on. Only Windows has
// such a request; elsewhere both calls do nothing.
#pragma once

namespace tqx {

void requestFineTimerResolution();
void releaseFineTimerResolution();

} // namespace tqx
