/* Watching the log file: the module reports no failure of its targets, so
 * vornlog checks up front that the File target can write its path, and after
 * each line (or dump) that the file holds it, rather than losing lines
 * unseen. When a line is lost it finds the likely cause. */
#ifndef VORNLOG_FILE_H
#define VORNLOG_FILE_H

#include <limits.h>
#include <sys/types.h>
#include <time.h>

#include "vornlog_fifo.h"
#include "vornlog_scan.h"

enum log_kind {
  LOG_UNWATCHED, /* a device, or a file that later became one: no growth to see */
  LOG_REGULAR,   /* a regular file, or one still to be created */
  LOG_FIFO,      /* a FIFO: its reader is watched, through fifo_fd */
};

/* Bytes kept of the file's end before a line, to tell a file that was cut
 * and grew back past its old end from one that only grew. */
#define LOG_TAIL_BYTES 64

struct log_watch {
  const char *path;
  enum log_kind kind;
  int existed; /* the file was there at the last look */
  dev_t dev;
  ino_t ino;
  off_t size;
  int before;     /* the file before the line, open for reading; -1: none */
  int unreadable; /* it cannot be read: only its growth is watched */
  char tail[LOG_TAIL_BYTES];
  size_t tail_len;
  struct timespec noted;  /* when, by the clock that stamps file changes */
  struct fifo_watch fifo; /* when kind is LOG_FIFO */
  char error[PATH_MAX + 256];
};

/* Checks, without creating or changing anything, that the file at path can
 * be opened for writing or created, that a device takes writes and that a
 * FIFO has a reader. Returns 0, or -1 with w->error set. */
int log_watch_start(struct log_watch *w, const char *path);

/* Before a line is handed to the module: notes what the file holds, and
 * returns 0, or -1 with w->error set when the line would go nowhere or hang
 * (a FIFO whose reader left). */
int log_watch_ready(struct log_watch *w);

/* After the wanted lines were handed to the module: returns 0 when the file
 * (or the file a rotation put in its place, or the one it moved away) holds
 * them, or -1 with w->error set, naming the likely cause, when any is
 * missing. A FIFO counts only while its reader stayed. */
int log_watch_check(struct log_watch *w, struct wanted *want);

void log_watch_end(struct log_watch *w);

#endif
