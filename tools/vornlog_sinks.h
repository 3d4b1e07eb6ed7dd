/* Checks of the targets other than the log file: the system log's socket
 * before the first line, standard output before the first and after each. */
#ifndef VORNLOG_SINKS_H
#define VORNLOG_SINKS_H

#include <stddef.h>
#include <sys/types.h>

/* Whether the system log's socket exists and takes a connection, the way the
 * C library's syslog connects to it. If not, returns 0 with the reason. */
int vornlog_syslog_ready(char *why, size_t size);

/* Standard output as the StdOut target writes it, on its descriptor: the
 * module reports no failure, so vornlog looks at the descriptor itself. */
enum stdout_kind {
  STDOUT_STREAM,   /* a pipe or socket: its reader may leave */
  STDOUT_SEEKABLE, /* a file: its offset moves by each line written */
  STDOUT_DEVICE,   /* a terminal or other device: it answers a write of nothing */
};

struct stdout_watch {
  enum stdout_kind kind;
  off_t offset; /* before the lines, for a file */
};

/* Before the first line: returns 0, or the error of a device that refuses
 * every write (such as /dev/full). */
int vornlog_stdout_start(struct stdout_watch *s);

/* Before each line. */
void vornlog_stdout_before(struct stdout_watch *s);

/* After lines of at least bytes bytes were handed to the module: returns 0
 * when standard output took them, EPIPE when its reader left, or the error
 * (ENOSPC, EIO, EFBIG; -1 when unknown). */
int vornlog_stdout_took(struct stdout_watch *s, size_t bytes);

#endif
