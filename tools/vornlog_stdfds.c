/* Standard descriptors that were closed when vornlog started. */
#include "vornlog_stdfds.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int closed[3];

/* /dev/null is opened the other way round, so that reading standard input
 * or writing standard output still fails with EBADF, as it did while closed. */
void vornlog_hold_standard_fds(void) {
  for (int fd = 0; fd <= 2; fd++)
    if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
      closed[fd] = 1;
      int got = open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
      if (got >= 0 && got != fd) close(got); /* a lower one was free: cannot happen */
    }
}

/* The descriptor that path names by its text, or -1. */
static int fd_named(const char *path) {
  static const char *const std_names[] = {"/dev/stdin", "/dev/stdout", "/dev/stderr"};
  for (int fd = 0; fd <= 2; fd++)
    if (strcmp(path, std_names[fd]) == 0) return fd;
  char self[32];
  snprintf(self, sizeof self, "/proc/%ld/fd/", (long)getpid());
  static const char *const dirs[] = {"/dev/fd/", "/proc/self/fd/", "/proc/thread-self/fd/"};
  const char *rest = NULL;
  for (size_t i = 0; i < sizeof dirs / sizeof *dirs && !rest; i++)
    if (strncmp(path, dirs[i], strlen(dirs[i])) == 0) rest = path + strlen(dirs[i]);
  if (!rest && strncmp(path, self, strlen(self)) == 0) rest = path + strlen(self);
  if (!rest || *rest < '0' || *rest > '9') return -1;
  char *end;
  long fd = strtol(rest, &end, 10);
  return *end || fd > INT_MAX ? -1 : (int)fd;
}

int vornlog_names_closed_fd(const char *path) {
  if (!closed[0] && !closed[1] && !closed[2]) return 0;
  char at[PATH_MAX], link[PATH_MAX];
  snprintf(at, sizeof at, "%s", path);
  /* A link to one of those names is followed as far as the kernel would. */
  for (int hops = 0; hops < 40; hops++) {
    int fd = fd_named(at);
    if (fd >= 0) return fd <= 2 && closed[fd];
    ssize_t n = readlink(at, link, sizeof link - 1);
    if (n < 0) return 0;
    link[n] = 0;
    if (link[0] == '/') {
      memcpy(at, link, (size_t)n + 1);
    } else {
      char *slash = strrchr(at, '/');
      size_t dir = slash ? (size_t)(slash - at) + 1 : 0;
      if (dir + (size_t)n >= sizeof at) return 0;
      memcpy(at + dir, link, (size_t)n + 1);
    }
  }
  return 0;
}
