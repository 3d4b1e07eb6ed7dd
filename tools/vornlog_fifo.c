/* Watching the reader of a FIFO log. */
#include "vornlog_fifo.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

/* The signal that interrupts the logging thread. Its default action is to
 * ignore it, so one that comes from elsewhere harms nothing. */
#define WAKE_SIGNAL SIGURG

/* How often the logging thread is interrupted once the reader left: an
 * open may start waiting just after one signal came. */
#define WAKE_EVERY_MS 10

static void on_wake(int sig) { (void)sig; }

/* Waits on the writer and on stop; returns 1 when stop is ready. */
static int stopped(int writer, int stop) {
  struct pollfd p[2] = {{writer, 0, 0}, {stop, POLLIN, 0}};
  while (poll(p, 2, -1) < 0)
    if (errno != EINTR) return 1;
  return p[1].revents != 0;
}

static void *watch(void *arg) {
  struct fifo_watch *f = arg;
  /* With no events asked, a FIFO's writer wakes only with POLLERR. */
  if (stopped(f->writer, f->stop[0])) return NULL;
  __atomic_store_n(&f->gone, 1, __ATOMIC_RELEASE);
  struct pollfd p = {f->stop[0], POLLIN, 0};
  int n;
  do {
    if (__atomic_load_n(&f->in_call, __ATOMIC_ACQUIRE)) pthread_kill(f->logger, WAKE_SIGNAL);
    n = poll(&p, 1, WAKE_EVERY_MS);
  } while (n == 0 || (n < 0 && errno == EINTR));
  return NULL;
}

int fifo_watch_start(struct fifo_watch *f, int writer) {
  memset(f, 0, sizeof *f);
  f->writer = writer;
  f->logger = pthread_self();
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_wake; /* no SA_RESTART: a waiting open returns EINTR */
  sigemptyset(&sa.sa_mask);
  if (sigaction(WAKE_SIGNAL, &sa, NULL) != 0 || pipe2(f->stop, O_CLOEXEC) != 0) return -1;
  /* The thread itself never takes the signal. */
  sigset_t wake, saved;
  sigemptyset(&wake);
  sigaddset(&wake, WAKE_SIGNAL);
  pthread_sigmask(SIG_BLOCK, &wake, &saved);
  int err = pthread_create(&f->thread, NULL, watch, f);
  pthread_sigmask(SIG_SETMASK, &saved, NULL);
  if (err == 0) {
    f->running = 1;
    return 0;
  }
  close(f->stop[0]);
  close(f->stop[1]);
  errno = err;
  return -1;
}

/* The thread may not have woken yet when a line was refused for want of a
 * reader, so the writer is asked as well: it polls with POLLERR while the
 * FIFO has no reader. */
int fifo_watch_gone(struct fifo_watch *f) {
  struct pollfd p = {f->writer, 0, 0};
  return __atomic_load_n(&f->gone, __ATOMIC_ACQUIRE) ||
         (poll(&p, 1, 0) == 1 && (p.revents & POLLERR));
}

void fifo_watch_end(struct fifo_watch *f) {
  if (!f->running) return;
  f->running = 0;
  (void)!write(f->stop[1], "", 1);
  pthread_join(f->thread, NULL);
  close(f->stop[0]);
  close(f->stop[1]);
  close(f->writer);
}
