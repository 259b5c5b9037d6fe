/* Kept apart: the kernel's termios2 record clashes with <termios.h>. */
#include "tty_speed.h"

#include <asm/termbits.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

long ttyOutputSpeed(const char *path)
{
  int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct termios2 t;
  long speed = ioctl(fd, TCGETS2, &t) == 0 ? (long)t.c_ospeed : -1;
  (void)close(fd);
  return speed;
}
