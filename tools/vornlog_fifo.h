/* A FIFO as the log: when its reader leaves, the File target's next open
 * would wait for a new reader for ever. A thread watches the FIFO's write
 * end for that; once it happens the thread interrupts the logging thread
 * with a signal that has no SA_RESTART, so an open already waiting returns
 * EINTR and its line counts as not taken, and vornlog stops. vornlog never
 * reads the FIFO: what other writers send stays for the next reader. */
#ifndef VORNLOG_FIFO_H
#define VORNLOG_FIFO_H

#include <pthread.h>

struct fifo_watch {
  int writer;  /* a writer of the FIFO, which polls with POLLERR without readers */
  int stop[2]; /* a pipe that tells the thread to end */
  pthread_t thread, logger;
  int running;
  volatile int gone;    /* set by the thread: the reader left */
  volatile int in_call; /* set by the logging thread while the module has a line */
};

/* Starts watching the FIFO through writer, which stays open until
 * fifo_watch_end; the calling thread is the one that logs. Returns 0, or -1
 * with errno set. */
int fifo_watch_start(struct fifo_watch *f, int writer);

/* Whether the FIFO's reader has left: asked after a line, it tells whether
 * the line may have been refused. */
int fifo_watch_gone(struct fifo_watch *f);

/* Around each call into the module: only then is the logging thread
 * interrupted, so a wait for input is left alone. */
static inline void fifo_watch_in_call(struct fifo_watch *f, int on) {
  __atomic_store_n(&f->in_call, on, __ATOMIC_RELEASE);
}

/* Ends the thread and closes the writer; a second call does nothing. */
void fifo_watch_end(struct fifo_watch *f);

#endif
