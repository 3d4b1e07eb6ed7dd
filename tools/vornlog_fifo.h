/* A FIFO as the log: when its reader leaves, the File target's next open
 * would wait for a new reader for ever. A thread watches for that; once it
 * happens the thread becomes the reader itself, dropping what comes, so a
 * line already on its way returns, and vornlog stops. */
#ifndef VORNLOG_FIFO_H
#define VORNLOG_FIFO_H

#include <pthread.h>

struct fifo_watch {
  const char *path;
  int writer;  /* a writer of the FIFO, which polls with POLLERR without readers */
  int stop[2]; /* a pipe that tells the thread to end */
  pthread_t thread;
  volatile int gone; /* set by the thread: the reader left */
};

/* Starts watching the FIFO at path through writer, which stays open until
 * fifo_watch_end. Returns 0, or -1 with errno set. */
int fifo_watch_start(struct fifo_watch *f, const char *path, int writer);

/* Whether the FIFO's reader has left: asked after a line, it tells whether
 * the line may have been refused. */
int fifo_watch_gone(struct fifo_watch *f);

void fifo_watch_end(struct fifo_watch *f);

#endif
