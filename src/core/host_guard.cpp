// The fork gate and the module's fork handlers.
#include "host_guard.h"

#include <sched.h>
#include <unistd.h>

#include "internal.h"

__thread unsigned busy_rows [[gnu::tls_model("initial-exec")]];

// The C library cancels a thread of asynchronous type with a signal. One sent
// just before the call turned cancellation off may arrive later, and glibc
// before 2.37 then acts on it by the type alone, which its cancellable system
// calls (open, write, close...) switch to asynchronous for their duration:
// the thread would end inside a line, holding a descriptor or the fork gate.
// Such a call also waits for a signal on its way before it returns. So one is
// made here, while nothing is held: the request ends the thread here, or is
// merely recorded, to be acted on when the protocol call returns.
void take_cancel_in_flight() { close(-1); }

// fork() waits at this gate until no line has a descriptor open: a child
// must not inherit a descriptor whose lock would block every rotation for as
// long as the child lives. Nor a C library lock that only a thread it does
// not have could release: the time zone lock of a time text being built.
// Lines count themselves in; a pending fork turns new ones away until it is
// done. (A pthread rwlock cannot serve: the child's thread has a new id, so
// it could not release the parent's hold.)
//
// The forking thread is not turned away: a host's fork handlers may log, and
// they run on that thread between the module's own handlers. Nor does it wait
// for its own lines: fork() called from a signal handler may have
// interrupted one of them.
static unsigned lines_open;
static unsigned forks_pending;
__thread bool forking [[gnu::tls_model("initial-exec")]];
static __thread unsigned own_lines [[gnu::tls_model("initial-exec")]];

void gate_enter() {
  install_fork_handlers();
  // A thread already inside (a signal handler's line interrupting one of its
  // own) is waited for by the fork anyway: waiting for the fork in turn
  // would deadlock.
  bool pass = forking || own_lines != 0;
  own_lines++;
  if (pass) {
    __atomic_fetch_add(&lines_open, 1, __ATOMIC_SEQ_CST);
    return;
  }
  for (;;) {
    while (__atomic_load_n(&forks_pending, __ATOMIC_SEQ_CST)) sched_yield();
    __atomic_fetch_add(&lines_open, 1, __ATOMIC_SEQ_CST);
    if (!__atomic_load_n(&forks_pending, __ATOMIC_SEQ_CST)) return;
    __atomic_fetch_sub(&lines_open, 1, __ATOMIC_SEQ_CST);
  }
}

void gate_leave() {
  __atomic_fetch_sub(&lines_open, 1, __ATOMIC_SEQ_CST);
  own_lines--;
}

static void fork_prepare() {
  forking = true;
  __atomic_fetch_add(&forks_pending, 1, __ATOMIC_SEQ_CST);
  while (__atomic_load_n(&lines_open, __ATOMIC_SEQ_CST) != own_lines) sched_yield();
}

static void fork_parent() {
  __atomic_fetch_sub(&forks_pending, 1, __ATOMIC_SEQ_CST);
  forking = false;
}

static void fork_child() {
  // Only the forking thread lives on; counts left by the others are void.
  __atomic_store_n(&lines_open, own_lines, __ATOMIC_SEQ_CST);
  __atomic_store_n(&forks_pending, 0u, __ATOMIC_SEQ_CST);
  forking = false;
  tid_after_fork();
  time_after_fork();
  setting_after_fork();
  recorder_after_fork();
}

void install_fork_handlers() {
  static pthread_once_t once = PTHREAD_ONCE_INIT;
  pthread_once(&once, [] { pthread_atfork(fork_prepare, fork_parent, fork_child); });
}
