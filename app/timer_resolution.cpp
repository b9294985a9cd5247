/*
 * Wraps timeBeginPeriod(1) and timeEndPeriod(1), which Windows wants paired: one release for each
 * request.
 */
#include "timer_resolution.h"

#include <QtGlobal>

#ifdef Q_OS_WIN
#include <timeapi.h>
#include <windows.h>
#endif

namespace tqx {

void requestFineTimerResolution() {
#ifdef Q_OS_WIN
    timeBeginPeriod(1);
#endif
}

void releaseFineTimerResolution() {
#ifdef Q_OS_WIN
    timeEndPeriod(1);
#endif
}

} // namespace tqx
