/* The system log's socket and the reader of standard output. */
#include "vornlog_sinks.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#define SYSLOG_SOCKET "/dev/log"

static int connect_as(int type) {
  struct sockaddr_un addr = {.sun_family = AF_UNIX, .sun_path = SYSLOG_SOCKET};
  int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int rc = connect(fd, (const struct sockaddr *)&addr, sizeof addr);
  int err = errno;
  close(fd);
  errno = err;
  return rc;
}

int vornlog_syslog_ready(char *why, size_t size) {
  /* A datagram socket as a rule; the C library falls back to a stream. */
  if (connect_as(SOCK_DGRAM) == 0 || (errno == EPROTOTYPE && connect_as(SOCK_STREAM) == 0))
    return 1;
  snprintf(why, size, "socket %s: %s", SYSLOG_SOCKET, strerror(errno));
  return 0;
}

int vornlog_stdout_closed(void) {
  struct pollfd p = {STDOUT_FILENO, POLLOUT, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP));
}
