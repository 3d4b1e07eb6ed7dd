// Reading what a forked child reports through a pipe.
#pragma once

#include <errno.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

// Everything the child writes to fd until it closes it, then the child's
// wait status in *status. Closes fd.
inline std::string collect_child(int fd, pid_t child, int *status) {
  std::string all;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) != 0;) {
    if (n > 0)
      all.append(buf, (size_t)n);
    else if (errno != EINTR)
      break;
  }
  close(fd);
  waitpid(child, status, 0);
  return all;
}
