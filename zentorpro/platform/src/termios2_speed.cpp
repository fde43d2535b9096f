// termios2 lives in asm/termbits.h, which clashes with <termios.h>: keep it in its own file.
#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdint>

namespace zplat {

int SetCustomSpeed(int fd, uint32_t baud) {
  struct termios2 t {};
  if (ioctl(fd, TCGETS2, &t) != 0) return -1;
  t.c_cflag &= ~static_cast<unsigned>(CBAUD | (CBAUD << IBSHIFT));
  t.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
  t.c_ispeed = baud;
  t.c_ospeed = baud;
  if (ioctl(fd, TCSETS2, &t) != 0 || ioctl(fd, TCGETS2, &t) != 0) return -1;
  // The driver keeps the rate it can make: too far from the one asked for, no byte would pass.
  const uint64_t got = t.c_ospeed, want = baud;
  if (got * 100 < want * 95 || got * 100 > want * 105) {
    errno = EINVAL;
    return -1;
  }
  return 0;
}

bool CustomSpeedWorks(int fd, uint32_t baud) {
  struct termios2 saved {};
  if (ioctl(fd, TCGETS2, &saved) != 0) return false;
  const bool works = SetCustomSpeed(fd, baud) == 0;
  (void)ioctl(fd, TCSETS2, &saved);
  return works;
}

}  // namespace zplat
