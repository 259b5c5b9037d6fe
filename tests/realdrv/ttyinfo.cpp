// ttyinfo DEV [PID]: what the driver of a serial device reports, on one line of
// key=value pairs, for the real-drivers checks in the lab's guest:
//   speed bits parity stop crtscts clocal ixon ixoff icanon echo icrnl opost
//   dtr rts cts dsr ri cd outq
// It opens the device without waiting for carrier and without becoming
// its controlling tty; as root it may do so while another program holds
// the device exclusively. Every open of a tty raises DTR and RTS, so to
// see the lines a program left, give its PID: the descriptor it holds on
// DEV is then borrowed (pidfd_getfd) instead of opening the device again.
// Exits 1 when the device cannot be read.
#include <asm/termbits.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// A copy of the descriptor that process pid holds on the device rdev.
int borrow(long pid, dev_t rdev)
{
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%ld/fd", pid);
  DIR *d = opendir(path);
  if (!d) return -1;
  int pidfd = int(syscall(SYS_pidfd_open, pid, 0)), fd = -1;
  while (dirent *e = readdir(d)) {
    struct stat st;
    if (pidfd < 0 || e->d_name[0] == '.' || fstatat(dirfd(d), e->d_name, &st, 0) != 0 ||
        !S_ISCHR(st.st_mode) || st.st_rdev != rdev)
      continue;
    fd = int(syscall(SYS_pidfd_getfd, pidfd, std::atoi(e->d_name), 0));
    if (fd >= 0) break;
  }
  closedir(d);
  if (pidfd >= 0) (void)close(pidfd);
  return fd;
}

} // namespace

int main(int argc, char **argv)
{
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: ttyinfo DEV [PID]\n");
    return 2;
  }
  int fd = -1;
  if (argc == 3) {
    struct stat st;
    if (stat(argv[1], &st) == 0) fd = borrow(std::atol(argv[2]), st.st_rdev);
  } else {
    fd = open(argv[1], O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  }
  if (fd < 0) {
    std::fprintf(stderr, "ttyinfo: %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  termios2 t{};
  if (ioctl(fd, TCGETS2, &t) != 0) {
    std::fprintf(stderr, "ttyinfo: %s: TCGETS2: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  int bits = 0, outq = -1;
  bool modem = ioctl(fd, TIOCMGET, &bits) == 0;
  (void)ioctl(fd, TIOCOUTQ, &outq);
  static const char *const sizes[] = {"5", "6", "7", "8"};
  const char *parity = !(t.c_cflag & PARENB)  ? "none"
                       : (t.c_cflag & CMSPAR) ? ((t.c_cflag & PARODD) ? "mark" : "space")
                       : (t.c_cflag & PARODD) ? "odd"
                                              : "even";
  auto on = [](unsigned v, unsigned flag) { return (v & flag) ? 1 : 0; };
  std::printf("speed=%u bits=%s parity=%s stop=%d crtscts=%d clocal=%d ixon=%d ixoff=%d "
              "icanon=%d echo=%d icrnl=%d opost=%d",
              t.c_ospeed, sizes[(t.c_cflag & CSIZE) >> 4], parity, (t.c_cflag & CSTOPB) ? 2 : 1,
              on(t.c_cflag, CRTSCTS), on(t.c_cflag, CLOCAL), on(t.c_iflag, IXON),
              on(t.c_iflag, IXOFF), on(t.c_lflag, ICANON), on(t.c_lflag, ECHO),
              on(t.c_iflag, ICRNL), on(t.c_oflag, OPOST));
  if (modem)
    std::printf(" dtr=%d rts=%d cts=%d dsr=%d ri=%d cd=%d", on(bits, TIOCM_DTR), on(bits, TIOCM_RTS),
                on(bits, TIOCM_CTS), on(bits, TIOCM_DSR), on(bits, TIOCM_RNG), on(bits, TIOCM_CAR));
  std::printf(" outq=%d\n", outq);
  (void)close(fd);
  return 0;
}
