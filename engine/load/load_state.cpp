/*
 * Defines the variables one load shares, starting idle with no progress display attached.
 */
#include "load/load_state.h"

namespace tqx {

TLoadState LoadState = lsReady;
bool AbortSend = false;
ProgressDisplay* ProgressMeter = nullptr;

quint32 TimerTrigger = 0;
quint32 RebootTrigger = 0;
quint32 TransferTrigger = 0;
quint32 ErrorTrigger = 0;

} // namespace tqx
