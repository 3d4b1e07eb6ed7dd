// What a host process may do around a line: cancel the thread, fork, or
// interrupt the line with a signal whose handler writes one of its own. Each
// is handled here once, for every target.
#pragma once

#include <pthread.h>
#include <signal.h>

// Cancellation is off while a protocol call holds a descriptor, a lock or a
// count. A request that comes meanwhile is acted on as the call returns under
// asynchronous cancellation, and at the next cancellation point under
// deferred (WriteToLog and WriteBufferToLog end with one). The type is made
// deferred too: the C library's cancellation signal, sent while the thread
// still had cancellation on, may arrive after it has been turned off, and
// acts on the type alone. Neither change makes a system call.
//
// A thread of asynchronous type also takes, before anything is held, a
// request that was already on its way (see take_cancel_in_flight): one
// system call, paid by such threads only.
void take_cancel_in_flight();
struct CancelDeferral {
  int saved_state, saved_type;
  CancelDeferral() {
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &saved_state);
    pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, &saved_type);
    if (saved_state == PTHREAD_CANCEL_ENABLE && saved_type == PTHREAD_CANCEL_ASYNCHRONOUS)
      take_cancel_in_flight();
  }
  ~CancelDeferral() {
    pthread_setcancelstate(saved_state, nullptr);
    pthread_setcanceltype(saved_type, nullptr);
  }
};

// Every signal blocked for a short section that a handler running on this
// thread must never interrupt. Two system calls: for rare paths only.
struct SignalBlock {
  sigset_t saved;
  SignalBlock() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved);
  }
  ~SignalBlock() { pthread_sigmask(SIG_SETMASK, &saved, nullptr); }
};

// Bit i is set while this thread is inside the Log operation of table row i.
// A line written by a signal handler skips a row its interrupted frame is
// inside. Initial-exec: read without __tls_get_addr, which may allocate on a
// thread's first access in a loaded module and so has no place in a handler.
extern __thread unsigned busy_rows [[gnu::tls_model("initial-exec")]];

// fork() waits until no line of another thread holds a file descriptor or
// the C library's time zone lock; lines of the forking thread (from fork
// handlers) always pass.
void gate_enter();
void gate_leave();
struct GateHold {
  GateHold() { gate_enter(); }
  ~GateHold() { gate_leave(); }
};

// True on the thread that is in fork(), between the module's fork handlers:
// the thread id may change under it there.
extern __thread bool forking [[gnu::tls_model("initial-exec")]];

// Registers the module's fork handlers, once.
void install_fork_handlers();

// Resets of per-process state in a forked child, called by the fork handler.
void time_after_fork();
void setting_after_fork();
void recorder_after_fork();
