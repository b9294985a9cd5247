// The state a load shares between the protocol, the transmission and the front ends.
// Only the one GUI (or CLI main) thread touches any of it.
#pragma once

#include <QtGlobal>

namespace tqx {

class ProgressDisplay;

enum TLoadState : quint8 {
    lsReady = 0,
    lsWaitForPrompt = 1,
    lsWaitForSndAck = 2,
    lsSendingFile = 3
};

extern TLoadState LoadState;
extern bool AbortSend;
extern ProgressDisplay* ProgressMeter;

// Handles of the load's triggers, zero-extended; meaningful only while the link is open.
extern quint32 TimerTrigger;
extern quint32 RebootTrigger;
extern quint32 TransferTrigger;
extern quint32 ErrorTrigger;

// True once the whole file has been queued and the device's final answer is awaited, which
// has no time limit.
bool AwaitingFinalAnswer();
// Milliseconds since the transmission last moved a byte either way (the device holding XOFF
// stops it); 0 before the go-ahead and once the load has ended.
qint64 TransferStalledMs();
// True while a person may end the load's wait: the final answer is awaited, or the
// transmission has moved nothing for 10 s or more.
bool MayStopWaiting();
// Ends such a wait at the person's request; the load ends as interrupted.
void EndLoadWait();

} // namespace tqx
