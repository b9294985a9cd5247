/*
 * Sets and reads a line rate as a plain number, changing only the speed fields in the settings the
 * driver already holds.
 */
#include "custom_baud.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <cerrno>

extern "C" int ioctl(int fd, unsigned long request, ...);

namespace tqx {

int applyCustomBaud(int fd, qint32 bitsPerSecond) {
    termios2 t{};
    if (ioctl(fd, TCGETS2, &t) != 0) {
        return errno;
    }
    // BOTHER, in the output and input halves alike, makes the driver take the rate from c_ospeed
    // and c_ispeed.
    t.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
    t.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    t.c_ispeed = speed_t(bitsPerSecond);
    t.c_ospeed = speed_t(bitsPerSecond);
    if (ioctl(fd, TCSETS2, &t) != 0) {
        return errno;
    }
    return 0;
}

qint32 readCustomBaud(int fd) {
    termios2 t{};
    if (ioctl(fd, TCGETS2, &t) != 0) {
        return 0;
    }
    return qint32(t.c_ospeed);
}

} // namespace tqx
