// Rates that termios has no B-constant for, through the kernel's termios2 interface.
// Kept apart because its headers clash with <termios.h>.
#pragma once

#include <QtGlobal>

namespace tqx {

// Sets input and output rate to bitsPerSecond; 0 on success, else the errno value.
int applyCustomBaud(int fd, qint32 bitsPerSecond);
// The output rate the driver reports; 0 when it cannot tell.
qint32 readCustomBaud(int fd);

} // namespace tqx
