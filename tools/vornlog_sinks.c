/* The system log's socket, and standard output. */
#include "vornlog_sinks.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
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

int vornlog_stdout_start(struct stdout_watch *s) {
  struct stat st;
  s->kind = STDOUT_STREAM;
  if (fstat(STDOUT_FILENO, &st) != 0) return errno;
  if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))
    s->kind = STDOUT_SEEKABLE;
  else if (S_ISCHR(st.st_mode))
    s->kind = STDOUT_DEVICE;
  vornlog_stdout_before(s);
  return vornlog_stdout_took(s, 0);
}

void vornlog_stdout_before(struct stdout_watch *s) {
  if (s->kind == STDOUT_SEEKABLE) s->offset = lseek(STDOUT_FILENO, 0, SEEK_CUR);
}

/* Why a file did not take a line: a full file system, or the size limit. */
static int file_cause(off_t offset) {
  struct statvfs vfs;
  struct rlimit fsize;
  if (fstatvfs(STDOUT_FILENO, &vfs) == 0 && (geteuid() == 0 ? vfs.f_bfree : vfs.f_bavail) == 0)
    return ENOSPC;
  if (getrlimit(RLIMIT_FSIZE, &fsize) == 0 && fsize.rlim_cur != RLIM_INFINITY &&
      (unsigned long long)offset >= fsize.rlim_cur)
    return EFBIG;
  return -1;
}

int vornlog_stdout_took(struct stdout_watch *s, size_t bytes) {
  struct pollfd p = {STDOUT_FILENO, POLLOUT, 0};
  switch (s->kind) {
  case STDOUT_STREAM:
    return poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP)) ? EPIPE : 0;
  case STDOUT_DEVICE:
    /* A write of no bytes reaches the driver, which refuses it as it refused
     * the line: /dev/full with ENOSPC, a terminal that hung up with EIO. */
    return write(STDOUT_FILENO, "", 0) < 0 ? errno : 0;
  case STDOUT_SEEKABLE: {
    /* A line written moves the descriptor's offset past it; one that was
     * not (or was taken back) leaves it short, unless other writers of an
     * appending descriptor moved the file's end meanwhile. */
    off_t now = lseek(STDOUT_FILENO, 0, SEEK_CUR);
    if (now < 0 || s->offset < 0 || now - s->offset >= (off_t)bytes) return 0;
    return file_cause(now);
  }
  }
  return 0;
}
