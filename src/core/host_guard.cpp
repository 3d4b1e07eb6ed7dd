// The fork gate and the module's fork handlers.
#include "host_guard.h"

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "internal.h"

__thread unsigned busy_rows [[gnu::tls_model("initial-exec")]];
__thread bool forking [[gnu::tls_model("initial-exec")]];

// The C library cancels a thread of asynchronous type with a signal. One sent
// just before the call turned cancellation off may arrive later, and glibc
// before 2.37 then acts on it by the type alone, which its cancellable system
// calls (open, write, close...) switch to asynchronous for their duration:
// the thread would end inside a line, holding a descriptor or the fork gate.
// Such a call also waits for a signal on its way before it returns. So one is
// made here, while nothing is held: the request ends the thread here, or is
// merely recorded, to be acted on when the protocol call returns.
//
// No signal can come later than that: pthread_cancel marks the request and
// decides to send the signal in one atomic step on the same word that turning
// cancellation off changes. Marked first, the signal is on its way and the
// call waits for it; turned off first, no signal is sent at all.
void take_cancel_in_flight() { close(-1); }

void spin_pause(unsigned round) {
  sched_yield();
  if (round < 64) return;
  // The kernel's own form of the interval on every target; the C library's
  // nanosleep would be a cancellation point inside fork().
  struct {
    long seconds, nanoseconds;
  } interval = {0, 100000};
  syscall(SYS_nanosleep, &interval, nullptr);
}

// fork() waits at this gate until no line of another thread holds a
// descriptor of a regular log file: a child must not inherit one, whose lock
// would block every rotation for as long as the child lives. Nor a C library
// lock that only a thread it does not have could release: the time zone lock
// of a time text being built. A pending fork turns new lines away until it is
// done. (A pthread rwlock cannot serve: the child's thread has a new id, so
// it could not release the parent's hold.)
//
// Each hold takes a slot and writes its thread's mark into it, in one atomic
// step. So the forking thread tells its own holds from other threads' by what
// the slots say, at whatever instruction a signal handler that forks has
// interrupted one of its own lines. No count can be off by a line that is
// half in.
//
// The forking thread is not turned away: a host's fork handlers may log, and
// they run on that thread between the module's own handlers. Nor is a line
// of a thread already inside one (a signal handler's): its thread's hold is
// waited for by the fork, so waiting for the fork in turn would deadlock.
constexpr unsigned kGateSlots = 64;
static unsigned long gate_slots[kGateSlots];
static unsigned forks_pending;
static pid_t forked_from; // the process of the last fork's prepare handler

// The thread's part, in one place so that a line reaches it with one address:
// its holds (entered or being entered), the slot it last took, its innermost
// hold. Its address is the thread's mark.
struct GateThread {
  unsigned holds, hint;
  GateHold *innermost;
};
static __thread GateThread gate_thread [[gnu::tls_model("initial-exec")]];

unsigned long thread_mark() { return (unsigned long)&gate_thread; }

// Takes a free slot, from the thread's last one on; -1 if all are taken.
static int claim_slot(GateThread &self) {
  for (unsigned i = 0; i < kGateSlots; i++) {
    unsigned at = (self.hint + i) % kGateSlots;
    unsigned long free_slot = 0;
    if (__atomic_compare_exchange_n(&gate_slots[at], &free_slot, (unsigned long)&self, false,
                                    __ATOMIC_SEQ_CST, __ATOMIC_RELAXED)) {
      self.hint = at;
      return (int)at;
    }
  }
  return -1;
}

// The slot the thread last took was not free, or a fork is pending.
[[gnu::noinline]] static int enter_slowly(GateThread &self, int at, bool pass) {
  for (unsigned round = 0;; round++) {
    if (at >= 0) {
      if (pass || !__atomic_load_n(&forks_pending, __ATOMIC_SEQ_CST)) return at;
      __atomic_store_n(&gate_slots[at], 0ul, __ATOMIC_RELEASE);
      while (__atomic_load_n(&forks_pending, __ATOMIC_SEQ_CST)) spin_pause(round++);
    } else if (pass) {
      return -1; // every slot taken, and this line may not wait
    } else {
      spin_pause(round);
    }
    at = claim_slot(self);
  }
}

GateHold::GateHold() {
  install_fork_handlers();
  GateThread &self = gate_thread;
  outer = self.innermost;
  bool pass = forking || self.holds != 0;
  self.holds++;
  __atomic_signal_fence(__ATOMIC_SEQ_CST);
  unsigned at = self.hint;
  unsigned long free_slot = 0;
  if (__atomic_compare_exchange_n(&gate_slots[at], &free_slot, (unsigned long)&self, false,
                                  __ATOMIC_SEQ_CST, __ATOMIC_RELAXED) &&
      (pass || !__atomic_load_n(&forks_pending, __ATOMIC_SEQ_CST)))
    slot = (int)at;
  else
    slot = enter_slowly(self, free_slot == 0 ? (int)at : claim_slot(self), pass);
  __atomic_signal_fence(__ATOMIC_SEQ_CST);
  if (slot < 0) self.holds--;
  self.innermost = this;
}

void GateHold::leave() {
  int at = slot;
  if (at < 0) return;
  slot = -1;
  __atomic_store_n(&gate_slots[at], 0ul, __ATOMIC_RELEASE);
  __atomic_signal_fence(__ATOMIC_SEQ_CST);
  gate_thread.holds--;
}

GateHold::~GateHold() {
  leave();
  gate_thread.innermost = outer;
}

void step_out_of_gate() {
  if (GateHold *hold = gate_thread.innermost) hold->leave();
}

static bool other_threads_inside(unsigned long mark) {
  for (unsigned i = 0; i < kGateSlots; i++) {
    unsigned long holder = __atomic_load_n(&gate_slots[i], __ATOMIC_SEQ_CST);
    if (holder != 0 && holder != mark) return true;
  }
  return false;
}

static void fork_prepare() {
  // A host's child handler that forks again before the module's child
  // handler has run in its process.
  if (forking) settle_forked_child();
  forking = true;
  __atomic_store_n(&forked_from, getpid(), __ATOMIC_RELAXED);
  __atomic_fetch_add(&forks_pending, 1, __ATOMIC_SEQ_CST);
  unsigned long mark = thread_mark();
  for (unsigned round = 0; other_threads_inside(mark); round++) spin_pause(round);
}

static void fork_parent() {
  __atomic_fetch_sub(&forks_pending, 1, __ATOMIC_SEQ_CST);
  forking = false;
}

// Child fork handlers run in the order they were registered, so a host's
// handler registered before the module's may write lines in the child before
// fork_child has run. Each protocol call on the forking thread therefore
// checks the process id while forking is set, and the first one in a new
// process does the resets; fork_child then finds them done.
void settle_forked_child() {
  pid_t pid = getpid();
  if (pid == __atomic_load_n(&forked_from, __ATOMIC_RELAXED)) return;
  // A handler that interrupts the resets would see them half done.
  SignalBlock quiet;
  if (pid == __atomic_load_n(&forked_from, __ATOMIC_RELAXED)) return;
  // Only the forking thread lives on: holds of the others are void.
  unsigned long mark = thread_mark();
  for (unsigned i = 0; i < kGateSlots; i++)
    if (__atomic_load_n(&gate_slots[i], __ATOMIC_RELAXED) != mark)
      __atomic_store_n(&gate_slots[i], 0ul, __ATOMIC_RELAXED);
  __atomic_store_n(&forks_pending, 0u, __ATOMIC_SEQ_CST);
  tid_after_fork();
  time_after_fork();
  setting_after_fork();
  recorder_after_fork();
  __atomic_store_n(&forked_from, pid, __ATOMIC_RELAXED);
}

static void fork_child() {
  settle_forked_child();
  forking = false;
}

void install_fork_handlers() {
  static pthread_once_t once = PTHREAD_ONCE_INIT;
  pthread_once(&once, [] { pthread_atfork(fork_prepare, fork_parent, fork_child); });
}
