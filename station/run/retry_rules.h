// Which slots a load button takes. Load all takes every slot with a unit to load, but not one
// whose unit was confirmed and has stayed plugged in since (loading it again would load the
// same unit twice); a new unit on that slot, seen by the device watch, makes it eligible again.
// Load failed again takes only the slots whose last load failed.
#pragma once

namespace tqx::station {

struct SlotStatus;

enum class LoadChoice { All, FailedAgain };

enum class SlotTaken {
    Yes,
    Loading,       // already running
    Absent,        // no device to load
    AlreadyLoaded, // its unit is confirmed and still in the slot
    DidNotFail,    // Load failed again: its last load did not fail
};

SlotTaken takesSlot(LoadChoice choice, const SlotStatus& status, bool loading);

} // namespace tqx::station
