// Keeps the module's descriptors off 0, 1 and 2.
//
// A host started with those closed (a daemon) gets them back from the
// next open, the module's included. A log file or socket left there would
// take the StdOut target's lines and whatever the host's other threads
// write to standard output or error.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "internal.h"

int move_above_stdio(int fd) {
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int err = errno;
  close(fd);
  errno = err;
  return moved;
}
