/*
 * Turns the outcome of a load into advice for the operator, as one sentence or as a short step
 * with its reason. Both forms switch over the same outcomes, so a change to the advice for one
 * usually belongs in the other too. The unit's own words are used only when the unit itself
 * refused.
 */
#include "run/failure_advice.h"

#include "load/device_error_words.h"

namespace tqx::station {

QString nextStepAfter(LoadOutcome outcome, const QString& unitSaid) {
    switch (outcome) {
    case LoadOutcome::Confirmed:
        return {};
    case LoadOutcome::DeviceError:
        // The unit answered and said no: another try on the same unit says no again.
        return unitSaid.isEmpty() ? QStringLiteral("Set it aside: unit refused")
                                  : QStringLiteral("Set it aside: unit refused (%1)").arg(unitSaid);
    case LoadOutcome::TimedOut:
        return QStringLiteral("Re-seat the unit and its cable, load again: no answer");
    case LoadOutcome::PortError:
        return QStringLiteral("Re-seat the cable, load again: port lost");
    case LoadOutcome::FileProblem:
        return QStringLiteral("Call the line engineer: firmware file problem");
    // Leaves the switch for the shared return below, which also serves a value outside the listed
    // outcomes.
    case LoadOutcome::Interrupted:
        break;
    }
    return QStringLiteral("load it again");
}

FailureStep failureStepAfter(LoadOutcome outcome, const QString& unitSaid) {
    switch (outcome) {
    case LoadOutcome::Confirmed:
        // Both fields stay empty, so there is nothing to show.
        return {};
    case LoadOutcome::DeviceError:
        return {QStringLiteral("Set aside"),
                unitSaid.isEmpty() ? QStringLiteral("unit refused")
                                   : QStringLiteral("unit refused: %1").arg(unitSaid)};
    case LoadOutcome::TimedOut:
        return {QStringLiteral("Re-seat"),
                QStringLiteral("no answer: re-seat unit and cable, load again")};
    case LoadOutcome::PortError:
        return {QStringLiteral("Re-seat"),
                QStringLiteral("port lost: re-seat the cable, load again")};
    case LoadOutcome::FileProblem:
        return {QStringLiteral("Call engineer"), QStringLiteral("firmware file problem")};
    case LoadOutcome::Interrupted:
        break;
    }
    return {QStringLiteral("Load again"), QStringLiteral("the load was stopped")};
}

QString unitErrorWords(const QByteArray& output) {
    return deviceErrorWords(output);
}

} // namespace tqx::station
