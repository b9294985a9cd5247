/*
 * Translates each way a load can end into an exit status and a log word, through two switches over
 * the same enumeration.
 */
#include "load/outcome_codes.h"

namespace tqx {

int exitCodeForOutcome(LoadOutcome outcome) {
    switch (outcome) {
    case LoadOutcome::Confirmed:
        return 0;
    case LoadOutcome::DeviceError:
        return 1;
    case LoadOutcome::TimedOut:
        return 2;
    case LoadOutcome::FileProblem:
        return 3;
    case LoadOutcome::PortError:
        return 4;
    case LoadOutcome::Interrupted:
        return 5;
    }
    // Reached only if the value matches no enumerator; it then counts as a port error, as the
    // fallback in logNameForOutcome does.
    return 4;
}

const char* logNameForOutcome(LoadOutcome outcome) {
    switch (outcome) {
    case LoadOutcome::Confirmed:
        return "confirmed";
    case LoadOutcome::DeviceError:
        return "device-error";
    case LoadOutcome::TimedOut:
        return "timed-out";
    case LoadOutcome::FileProblem:
        return "file-problem";
    case LoadOutcome::PortError:
        return "port-error";
    case LoadOutcome::Interrupted:
        return "interrupted";
    }
    return "port-error";
}

} // namespace tqx
