// slotStateText (station.h): a slot's state in words for the headless lines and the logs.
#include "run/station.h"

namespace tqx::station {

QString slotStateText(const SlotStatus& s) {
    // Each problem is wrapped around the text of a copy with that field cleared, which ends the
    // recursion. With both set, the record's part comes first: "confirmed, but its record could
    // not be written (R), but its trace is missing: T". While a load runs, neither is shown.
    if (!s.traceProblem.isEmpty() && s.state != SlotState::Loading) {
        SlotStatus bare = s;
        bare.traceProblem.clear();
        return QStringLiteral("%1, but its trace is missing: %2")
            .arg(slotStateText(bare), s.traceProblem);
    }
    if (!s.recordProblem.isEmpty() && s.state != SlotState::Loading) {
        SlotStatus bare = s;
        bare.recordProblem.clear();
        return QStringLiteral("%1, but its record could not be written (%2)")
            .arg(slotStateText(bare), s.recordProblem);
    }
    switch (s.state) {
    case SlotState::Idle:
        return QStringLiteral("idle");
    case SlotState::Waiting:
        return QStringLiteral("waiting for device");
    case SlotState::Settling:
        return QStringLiteral("device found, starting");
    case SlotState::Loading:
    case SlotState::Confirmed: {
        const QString state =
            s.state == SlotState::Loading ? QStringLiteral("loading") : QStringLiteral("confirmed");
        return s.signature.isEmpty() ? state : QStringLiteral("%1, %2").arg(state, s.signature);
    }
    case SlotState::Failed:
        return QStringLiteral("failed: %1").arg(s.message);
    case SlotState::Stopped:
        return QStringLiteral("stopped");
    }
    // Reached only by a value outside the enumeration; without a default label, a compiler can
    // warn when a new state has no case.
    return {};
}

} // namespace tqx::station
