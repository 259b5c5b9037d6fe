/*
** Who else has a device open. The kernel tells an opener nothing of
** earlier ones, so this looks through the descriptors of every process
** /proc shows. See devices.h.
*/
#include "devices.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace ubx {

namespace {

/* Whether descriptor `name` of process pid is the master of pty number
** index: a master's fdinfo says which pty it serves. */
bool masterOf(int procFd, long pid, const char *name, long index)
{
  char path[320], line[128];
  std::snprintf(path, sizeof path, "%ld/fdinfo/%s", pid, name);
  int fd = openat(procFd, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  FILE *f = fdopen(fd, "r");
  if (!f) {
    (void)close(fd);
    return false;
  }
  bool match = false;
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, "tty-index:", 10) == 0) {
      match = std::strtol(line + 10, nullptr, 10) == index;
      break;
    }
  }
  std::fclose(f);
  return match;
}

void add(long *pids, int *count, long pid)
{
  if (*count < Holders::kMax) pids[*count] = pid;
  ++*count;
}

} // namespace

void findHolders(const char *root, dev_t dev, long skip, int stopAfter, Holders *out)
{
  out->count = out->sideCount = 0;
  const long index = ptyNumber(dev);
  const dev_t ptmx = makedev(5, 2);
  char procPath[PATH_MAX];
  std::snprintf(procPath, sizeof procPath, "%s/proc", root);
  DIR *proc = opendir(procPath);
  if (!proc) return;
  while (stopAfter <= 0 || out->count < stopAfter) {
    dirent *p = readdir(proc);
    if (!p) break;
    char *end;
    long pid = std::strtol(p->d_name, &end, 10);
    if (*end != '\0' || pid <= 0 || pid == skip) continue;
    char path[64];
    std::snprintf(path, sizeof path, "%ld/fd", pid);
    /* Relative to /proc: a few thousand processes are looked at in tens of
    ** milliseconds, and every path walk saved counts. */
    int fdDir = openat(dirfd(proc), path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fdDir < 0) continue;
    DIR *fds = fdopendir(fdDir);
    if (!fds) {
      (void)close(fdDir);
      continue;
    }
    bool holds = false, side = false;
    while (dirent *f = readdir(fds)) {
      struct stat st;
      if (f->d_name[0] == '.' || fstatat(dirfd(fds), f->d_name, &st, 0) != 0 ||
          !S_ISCHR(st.st_mode))
        continue;
      if (st.st_rdev == dev) holds = true;
      else if (index >= 0 && st.st_rdev == ptmx && masterOf(dirfd(proc), pid, f->d_name, index))
        side = true;
    }
    closedir(fds);
    if (side) add(out->sides, &out->sideCount, pid);
    else if (holds) add(out->pids, &out->count, pid);
  }
  closedir(proc);
}

} // namespace ubx
