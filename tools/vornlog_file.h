/* Watching the log file: the module reports no failure of its targets, so
 * vornlog checks up front that the File target can write its path, and after
 * each line that the file took it, rather than losing lines unseen. When a
 * line is lost it finds the likely cause. */
#ifndef VORNLOG_FILE_H
#define VORNLOG_FILE_H

#include <limits.h>
#include <sys/types.h>

#include "vornlog_fifo.h"

enum log_kind {
  LOG_UNWATCHED, /* a device, or a file that later became one: no growth to see */
  LOG_REGULAR,   /* a regular file, or one still to be created */
  LOG_FIFO,      /* a FIFO: its reader is watched, through fifo_fd */
};

struct log_watch {
  const char *path;
  enum log_kind kind;
  int existed; /* the file was there at the last look */
  dev_t dev;
  ino_t ino;
  off_t size;
  struct fifo_watch fifo; /* when kind is LOG_FIFO */
  char error[PATH_MAX + 256];
};

/* Checks, without creating or changing anything, that the file at path can
 * be opened for writing or created, that a device takes writes and that a
 * FIFO has a reader. Returns 0, or -1 with w->error set. */
int log_watch_start(struct log_watch *w, const char *path);

/* Before a line is handed to the module: returns 0, or -1 with w->error set
 * when the line would go nowhere or hang (a FIFO whose reader left). */
int log_watch_ready(struct log_watch *w);

/* After a line was handed to the module: returns 0 when the file grew (or a
 * rotation put a new file holding the line in its place), or -1 with
 * w->error set, naming the likely cause, when it took nothing. */
int log_watch_check(struct log_watch *w);

void log_watch_end(struct log_watch *w);

#endif
