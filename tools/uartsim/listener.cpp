/*
 * Makes the Unix socket the line listens on, announces it on stdout, and accepts the host with a
 * short poll so the main loop keeps turning. listenOn removes an existing socket at path before
 * binding. Any other kind of file there is left in place, and bind then fails.
 */
#include "listener.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int listenOn(const std::string &path)
{
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The path and its terminating NUL must fit in sun_path.
  if (path.size() >= sizeof a.sun_path) {
    std::fprintf(stderr, "uartsim: socket path too long: %s\n", path.c_str());
    return -1;
  }
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) (void)unlink(path.c_str());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A backlog of 1 matches serving a single host connection.
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 1) != 0) {
    std::fprintf(stderr, "uartsim: cannot listen on %s: %s\n", path.c_str(), std::strerror(errno));
    if (fd >= 0) (void)close(fd);
    return -1;
  }
  return fd;
}

int listenAnnounced(const std::string &path, long baud, const std::string &stream)
{
  int fd = listenOn(path);
  if (fd < 0) return -1;
  std::printf("uartsim: listening on %s (baud %ld, stream %s)\n", path.c_str(), baud, stream.c_str());
  std::fflush(stdout);
  return fd;
}

int acceptHost(int listenFd)
{
  pollfd lp{listenFd, POLLIN, 0};
  // A timeout or a poll error both give -1, and the caller tries again next round.
  if (poll(&lp, 1, 50) != 1) return -1;
  // The accepted socket is non-blocking.
  int fd = accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd >= 0) std::printf("uartsim: connected\n");
  std::fflush(stdout);
  return fd;
}
