// The "Syslog" target: the module sends each line to /dev/log itself, in
// the form syslog(3) gives it after openlog("UEFI", 0, LOG_USER). The
// process's own syslog state (ident, options, facility, mask, connection)
// is neither read nor changed, so the host's lines keep its labels, and the
// module keeps no state and takes no lock: fork, a cancelled thread or a
// signal handler never waits on a line that is being sent.
#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include "internal.h"

static const sockaddr_un kLogAddress = {AF_UNIX, "/dev/log"};

// "<13>Mmm dd hh:mm:ss UEFI: ": priority notice of facility user, the local
// time with the English month and the day padded with a space, the ident.
// The stamp comes from the composer's per-second cache, which is safe in a
// signal handler and across fork, as localtime_r is not.
constexpr size_t kHeaderLength = 4 + kSyslogStampLength + 7;

static void make_header(char out[kHeaderLength]) {
  memcpy(out, "<13>", 4);
  put_syslog_stamp(out + 4);
  memcpy(out + 4 + kSyslogStampLength, " UEFI: ", 7);
}

// Sends the parts over a socket of the given type. A datagram goes out
// whole or not at all; a stream may take it in pieces. MSG_NOSIGNAL: a
// receiver that goes away must not raise SIGPIPE in the host.
static int send_parts(int type, iovec *part, int count) {
  int fd = above_stdio(socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
  if (fd < 0) return errno;
  msghdr message;
  memset(&message, 0, sizeof message);
  if (type == SOCK_DGRAM) {
    message.msg_name = (void *)&kLogAddress;
    message.msg_namelen = sizeof kLogAddress;
  } else {
    while (connect(fd, (const sockaddr *)&kLogAddress, sizeof kLogAddress) != 0) {
      if (errno == EINTR) continue;
      int error = errno;
      close(fd);
      return error;
    }
  }
  int error = 0;
  while (count > 0) {
    message.msg_iov = part;
    message.msg_iovlen = (size_t)count;
    ssize_t sent = sendmsg(fd, &message, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    for (; count > 0 && (size_t)sent >= part->iov_len; part++, count--)
      sent -= (ssize_t)part->iov_len;
    if (count > 0) {
      part->iov_base = (char *)part->iov_base + sent;
      part->iov_len -= (size_t)sent;
    }
  }
  close(fd);
  return error;
}

// One datagram per line. A receiver that listens on a stream socket
// instead gets the line on a connection of its own, ended by a NUL byte.
// A missing receiver drops the line, as syslog(3) does, and the result says
// so: EFI_DEVICE_ERROR with errno from the failed call (ENOENT with no
// socket, ECONNREFUSED with nobody reading it).
EFI_STATUS syslog_log(const char *Line) {
  char header[kHeaderLength];
  make_header(header);
  iovec parts[3] = {{header, kHeaderLength}, {(void *)Line, strlen(Line)}, {(void *)"", 1}};
  int error = send_parts(SOCK_DGRAM, parts, 2);
  if (error == EPROTOTYPE) {
    parts[0] = {header, kHeaderLength};
    parts[1] = {(void *)Line, strlen(Line)};
    error = send_parts(SOCK_STREAM, parts, 3);
  }
  if (error == 0) return EFI_SUCCESS;
  errno = error;
  return EFI_DEVICE_ERROR;
}

// Nothing to configure: SetTarget applies Enabled.
EFI_STATUS syslog_set(const DebugTarget *) { return EFI_SUCCESS; }
