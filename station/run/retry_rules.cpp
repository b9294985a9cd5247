/*
 * Gives the first answer that applies: a running load outranks a missing device, and both outrank
 * what the button asks for, so a loading slot always answers Loading.
 */
#include "run/retry_rules.h"

#include "run/station.h"

namespace tqx::station {

SlotTaken takesSlot(LoadChoice choice, const SlotStatus& s, bool loading) {
    if (loading) {
        return SlotTaken::Loading;
    }
    if (!s.present) {
        return SlotTaken::Absent;
    }
    if (choice == LoadChoice::FailedAgain) {
        return s.state == SlotState::Failed ? SlotTaken::Yes : SlotTaken::DidNotFail;
    }
    return s.state == SlotState::Confirmed && s.awaitingNewUnit ? SlotTaken::AlreadyLoaded
                                                                : SlotTaken::Yes;
}

} // namespace tqx::station
