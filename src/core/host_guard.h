// What a host process may do around a line: cancel the thread, fork, or
// interrupt the line with a signal whose handler writes one of its own. Each
// is handled here once, for every target.
//
// fork() never waits for another thread. What a child could inherit from a
// line that another thread was in the middle of (a log file's descriptor and
// its lock, the module's own flags and caches) is repaired in the child
// instead, before its first line.
#pragma once

#include <pthread.h>
#include <signal.h>

#include "VornDebug.h"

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

// A word on a page that the kernel empties in every child process, whether
// made by fork(), _Fork() or clone(): nonzero in the process it was set in,
// 0 in a child whose module state is still its parent's. Null until the
// module's first call.
extern const volatile unsigned *process_stamp;

// In a child whose module state is still the parent's, resets it; otherwise
// nothing.
void repair_forked_child();

// Forks begun and ended, counted by the module's fork handlers: apart in a
// child of fork() (its parent handler never runs there) and, in the parent,
// only while a fork is under way. They find a child where the page is not
// wiped (an emulator may accept MADV_WIPEONFORK and do nothing).
extern unsigned forks_begun, forks_ended;

inline bool child_not_repaired() {
  const volatile unsigned *stamp = __atomic_load_n(&process_stamp, __ATOMIC_RELAXED);
  return (stamp && *stamp == 0) || __atomic_load_n(&forks_begun, __ATOMIC_RELAXED) !=
                                       __atomic_load_n(&forks_ended, __ATOMIC_RELAXED);
}

// Every protocol call that may reach a target starts with this: cancellation
// off, and a child's repairs done before its first line.
struct CancelDeferral {
  int saved_state, saved_type;
  CancelDeferral() {
    if (__builtin_expect(child_not_repaired(), 0)) repair_forked_child();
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
// Initial-exec: read without __tls_get_addr, which may allocate on a
// thread's first access in a loaded module and so has no place in a handler.
extern __thread unsigned busy_rows [[gnu::tls_model("initial-exec")]];

// How many lines this thread is dispatching: more than one while a signal
// handler's line runs inside a line it interrupted.
extern __thread unsigned lines_inside [[gnu::tls_model("initial-exec")]];

// Whether the line on this thread may block on a lock. A signal handler's
// line inside another line may not: the lock's holder may be another thread
// whose own handler waits for something the interrupted line holds. Such a
// line only tries, and what it cannot write without waiting it hands to
// hold_for_interrupted_line.
inline bool line_may_wait() { return lines_inside <= 1; }

// Keeps this line for row: the interrupted line writes it there when it
// ends, after its own, in the order the handlers wrote them. EFI_SUCCESS
// when kept; EFI_DEVICE_ERROR (errno EAGAIN) when every place to keep lines
// is taken and the line is dropped for that row.
EFI_STATUS hold_for_interrupted_line(const TargetPlugin &row, const char *line);

// How many lines are held for this thread; write_held_lines writes them to
// their rows, and the outermost line calls it as it ends.
extern __thread unsigned lines_held [[gnu::tls_model("initial-exec")]];
void write_held_lines();

// Whether a line of this thread that began before the current one is held
// for the row with this bit and not yet written there. The current line must
// then be held behind it, even where it could write at once, so that the row
// gets them in order. (The line a handler interrupted began first: it goes
// on writing as before.)
bool held_for_row(unsigned bit);

// Around the walk of the rows: line_begins names the line (a handler's line
// inside it gets a name of its own) and returns the name of the line it is
// inside, for line_ends to give back. The line that ends as the outermost
// one writes what was held for it.
unsigned line_begins();
void line_ends(unsigned outer);

// One round of waiting for another thread: a yield, and past the first
// rounds a short sleep as well, so that a waiter of higher real-time priority
// lets the thread it waits for run on the same CPU. Never a cancellation
// point.
void spin_pause(unsigned round);

// Names the calling thread among the live threads of the process (the
// address of its thread-local state); the forking thread keeps it in the
// child.
unsigned long thread_mark();

// A log file's descriptor while a line has it open. The line records it, so
// that a child forked meanwhile closes its copy and no lock the line takes
// outlives the line. A fork under way at the open or the close may leave the
// child a copy its record does not name (the kernel copies the descriptors
// before the memory); the line sees that fork and releases its lock before
// it closes, so the copy holds none. No system call on the common path.
class OpenLogFile {
public:
  OpenLogFile();
  ~OpenLogFile();
  OpenLogFile(const OpenLogFile &) = delete;
  OpenLogFile &operator=(const OpenLogFile &) = delete;
  // Call right before the open and right after it with what it returned.
  void opening();
  int opened(int fd);
  // Closes the descriptor opened last, first releasing its lock if a child
  // may hold a copy of it that was never recorded.
  void close(int fd);

private:
  int slot_;
  unsigned forks_seen_;
  bool unlock_first_;
};

// Registers the module's fork handlers, once.
void install_fork_handlers();

// Repairs of per-process state in a child, called once per child by
// repair_forked_child.
void tid_after_fork();
void time_after_fork();
// Learns the local time zone's offset; called at initialisation, on the
// host's thread, so that a child forked before the first line has it.
void time_learn_zone();
void setting_after_fork();
void recorder_after_fork();
