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

// True on the thread that is in fork(), between the module's fork handlers:
// the thread id may change under it there, and in a child the module's
// per-process state may still be the parent's.
extern __thread bool forking [[gnu::tls_model("initial-exec")]];

// In a child whose module state is still the parent's (a host's child fork
// handler registered before the module's runs first), resets it; otherwise
// nothing. One system call, made only while forking is set.
void settle_forked_child();

// Every protocol call that may reach a target starts with this: cancellation
// off, and the child's resets done before its first line.
struct CancelDeferral {
  int saved_state, saved_type;
  CancelDeferral() {
    if (__builtin_expect(forking, 0)) settle_forked_child();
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

// One round of waiting for another thread: a yield, and past the first
// rounds a short sleep as well, so that a waiter of higher real-time priority
// lets the thread it waits for run on the same CPU. Never a cancellation
// point.
void spin_pause(unsigned round);

// Names the calling thread among the live threads of the process (the
// address of its thread-local gate state); the forking thread keeps it in
// the child.
unsigned long thread_mark();

// fork() waits until no line of another thread holds what a child must not
// inherit: a descriptor of a regular log file, or the C library's time zone
// lock. A line holds the gate only around that. Lines of the forking thread
// (from fork handlers, or a signal handler that forked) always pass.
//
// held() is false only for a signal handler's line that found the gate full
// (some dozens of lines inside at once): it skips what the gate guards.
// leave() lets fork() go before the hold ends; step_out_of_gate() does it for
// the innermost hold of the thread, from code that is about to wait without
// bound (for a FIFO's reader).
struct GateHold {
  int slot;
  GateHold *outer;
  GateHold();
  ~GateHold();
  bool held() const { return slot >= 0; }
  void leave();
};
void step_out_of_gate();

// Registers the module's fork handlers, once.
void install_fork_handlers();

// Resets of per-process state in a forked child, called once per child.
void time_after_fork();
void setting_after_fork();
void recorder_after_fork();
