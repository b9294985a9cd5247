// Auto: the devices the station watches, and a load started once a unit's device has settled.
#include "run/station.h"
#include "run/station_runtime.h"

#include <utility>

namespace tqx::station {

// Sets present straight from the watch, so a slot refreshed here gets no new visit number and
// starts no settle time.
void Station::rewatch() {
    QStringList devices;
    for (const auto& r : slots_) {
        devices << r->status.config.device;
    }
    watch_.watch(devices);
    for (const auto& r : slots_) {
        r->status.present = watch_.isPresent(r->status.config.device);
    }
}

void Station::setAuto(bool on) {
    auto_ = on;
    for (int i = 0; i < slotCount(); ++i) {
        Runtime& r = *slots_[size_t(i)];
        // A running load goes on whichever way Auto is switched; finishLoad() reads auto_ when it
        // ends.
        if (r.load) {
            continue;
        }
        if (!on) {
            r.settle.stop();
            // Only the two waiting states go back to Idle, so a Confirmed, Failed or Stopped
            // result stays on show.
            if (r.status.state == SlotState::Waiting || r.status.state == SlotState::Settling) {
                r.status.state = SlotState::Idle;
            }
        } else if (!r.status.present) {
            r.status.state = SlotState::Waiting;
        } else if (!r.status.awaitingNewUnit) {
            beginSettle(i);
        }
        emit slotChanged(i);
    }
}

void Station::beginSettle(int index) {
    Runtime& r = *slots_[size_t(index)];
    if (r.status.needsScan) {
        r.status.state = SlotState::Idle; // its tile asks for the scan; the scan starts it
        emit slotChanged(index);
        return;
    }
    r.status.state = SlotState::Settling;
    r.settle.start(config_.settleMs);
    emit slotChanged(index);
}

void Station::settleDone(Runtime* r) {
    // Auto may have been switched off during the settle time, and loadSlot() does not look at
    // auto_ itself.
    if (auto_ && r->status.present && !r->load) {
        loadSlot(indexOf(r));
    }
}

void Station::presenceChanged(const QString& device, bool present) {
    for (int i = 0; i < slotCount(); ++i) {
        Runtime& r = *slots_[size_t(i)];
        if (r.status.config.device != device) {
            continue;
        }
        // Compared before present is overwritten below: a repeated report of the same unit must
        // not count as another visit. With lastVisit_ at 4, a unit that appears gets 5.
        if (present && !r.status.present) {
            r.visit = ++lastVisit_; // another unit
        }
        r.status.present = present;
        // Done before beginSettle(), which would leave a slot without its serial Idle. The
        // exchange empties the pending scan, so one scan serves one slot.
        if (present && !r.load && r.status.needsScan && !pendingScan_.isEmpty()) {
            r.status.scannedSerial = std::exchange(pendingScan_, QString());
            r.status.needsScan = false;
        }
        if (!present && r.load) {
            // Stays set when the device returns, which is how finishLoad() knows that a unit
            // present at the end is a new one.
            r.goneDuringLoad = true;
        }
        if (!present) {
            r.status.awaitingNewUnit = false; // whatever comes next is a new unit
            r.settle.stop();
            if (auto_ && !r.load) {
                r.status.state = SlotState::Waiting;
            }
        } else if (auto_ && !r.load && !r.status.awaitingNewUnit) {
            beginSettle(i);
        }
        emit slotChanged(i);
    }
}

} // namespace tqx::station
