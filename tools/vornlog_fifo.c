/* Watching the reader of a FIFO log. */
#include "vornlog_fifo.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

/* Waits on two descriptors; returns 1 when the second (stop) is ready. */
static int wait_for(int fd, short events, int stop) {
  struct pollfd p[2] = {{fd, events, 0}, {stop, POLLIN, 0}};
  while (poll(p, 2, -1) < 0)
    if (errno != EINTR) return 1;
  return p[1].revents != 0;
}

static void *watch(void *arg) {
  struct fifo_watch *f = arg;
  /* With no events asked, a FIFO's writer wakes only with POLLERR. */
  if (wait_for(f->writer, 0, f->stop[0])) return NULL;
  __atomic_store_n(&f->gone, 1, __ATOMIC_RELEASE);
  int reader = open(f->path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (reader < 0) return NULL;
  char drop[4096];
  while (!wait_for(reader, POLLIN, f->stop[0]))
    if (read(reader, drop, sizeof drop) < 0 && errno != EAGAIN && errno != EINTR) break;
  close(reader);
  return NULL;
}

int fifo_watch_start(struct fifo_watch *f, const char *path, int writer) {
  f->path = path;
  f->writer = writer;
  f->gone = 0;
  if (pipe2(f->stop, O_CLOEXEC) != 0) return -1;
  int err = pthread_create(&f->thread, NULL, watch, f);
  if (err == 0) return 0;
  close(f->stop[0]);
  close(f->stop[1]);
  errno = err;
  return -1;
}

/* The thread may not have woken yet when a line was refused for want of a
 * reader, so the writer is asked as well: it polls with POLLERR while the
 * FIFO has no reader. Once the thread reads in its place, gone is set. */
int fifo_watch_gone(struct fifo_watch *f) {
  struct pollfd p = {f->writer, 0, 0};
  return __atomic_load_n(&f->gone, __ATOMIC_ACQUIRE) ||
         (poll(&p, 1, 0) == 1 && (p.revents & POLLERR));
}

void fifo_watch_end(struct fifo_watch *f) {
  (void)!write(f->stop[1], "", 1);
  pthread_join(f->thread, NULL);
  close(f->stop[0]);
  close(f->stop[1]);
  close(f->writer);
}
