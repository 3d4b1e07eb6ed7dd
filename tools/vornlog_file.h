/* Watching the log file: the module reports no failure of its targets, so
 * vornlog checks up front that the File target can write its path, and after
 * each line that the file took it, rather than losing lines unseen. */
#ifndef VORNLOG_FILE_H
#define VORNLOG_FILE_H

#include <limits.h>
#include <sys/types.h>

struct log_watch {
  const char *path;
  int active;  /* a regular file, or one still to be created, is watched */
  int existed; /* the file was there at the last look */
  dev_t dev;
  ino_t ino;
  off_t size;
  char error[PATH_MAX + 256];
};

/* Checks, without creating or changing anything, that the file at path can
 * be opened for writing or created. Returns 0, or -1 with w->error set. */
int log_watch_start(struct log_watch *w, const char *path);

/* After a line was handed to the module: returns 0 when the file changed (it
 * grew, or a rotation put a new file in its place), or -1 with w->error set
 * when it took nothing. */
int log_watch_check(struct log_watch *w);

#endif
