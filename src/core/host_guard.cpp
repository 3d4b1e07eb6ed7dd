// The module's fork handlers, the repairs of a child, the record of open log
// files, and the lines a signal handler could not write without waiting.
#include "host_guard.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/kcmp.h>
#include <sched.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "internal.h"

__thread unsigned busy_rows [[gnu::tls_model("initial-exec")]];
__thread unsigned lines_inside [[gnu::tls_model("initial-exec")]];
__thread unsigned lines_held [[gnu::tls_model("initial-exec")]];

// The C library cancels a thread of asynchronous type with a signal. One sent
// just before the call turned cancellation off may arrive later, and glibc
// before 2.37 then acts on it by the type alone, which its cancellable system
// calls (open, write, close...) switch to asynchronous for their duration:
// the thread would end inside a line, holding a descriptor. Such a call also
// waits for a signal on its way before it returns. So one is made here,
// while nothing is held: the request ends the thread here, or is merely
// recorded, to be acted on when the protocol call returns.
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
  // nanosleep would be a cancellation point.
  struct {
    long seconds, nanoseconds;
  } interval = {0, 100000};
  syscall(SYS_nanosleep, &interval, nullptr);
}

// The thread's own state, in one place: its address is the thread's mark.
struct ThreadState {
  unsigned forks_pending; // forks of this thread between prepare and parent handler
  unsigned slot_hint;     // the open-file slot it took last
  unsigned held_order;    // order of the lines held for it
  unsigned line_serial;   // names the line it is dispatching
  unsigned lines_begun;   // the last name given
};
static __thread ThreadState self_state [[gnu::tls_model("initial-exec")]];

unsigned long thread_mark() { return (unsigned long)&self_state; }

// --- Forks under way -------------------------------------------------------
//
// fork() waits for nothing: its handlers only count. A line compares the
// counts around its open to learn whether a child may have copied the new
// descriptor before the line recorded it. A thread that ends inside fork()
// (cancelled in a host's prepare handler) has its forks counted as ended by
// its key's destructor, so no count stays off for good.
unsigned forks_begun, forks_ended;
static pthread_key_t fork_key;

static void thread_ended_in_fork(void *) {
  __atomic_fetch_add(&forks_ended, self_state.forks_pending, __ATOMIC_SEQ_CST);
  self_state.forks_pending = 0;
}

static void fork_prepare() {
  if (self_state.forks_pending++ == 0) pthread_setspecific(fork_key, (void *)1);
  __atomic_fetch_add(&forks_begun, 1, __ATOMIC_SEQ_CST);
}

static void fork_parent() {
  __atomic_fetch_add(&forks_ended, 1, __ATOMIC_SEQ_CST);
  if (--self_state.forks_pending == 0) pthread_setspecific(fork_key, nullptr);
}

// --- The process stamp ------------------------------------------------------

static unsigned *stamp_page;
const volatile unsigned *process_stamp;

// A page the kernel hands every child empty (MADV_WIPEONFORK, Linux 4.14):
// a child of _Fork() or clone() runs no fork handler, yet its first call
// finds the page empty and repairs the module's state. Without it, only
// children of fork() are repaired, by the module's child handler.
static void make_stamp_page() {
  long size = sysconf(_SC_PAGESIZE);
  void *page = mmap(nullptr, size > 0 ? (size_t)size : 4096, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) return;
  if (madvise(page, size > 0 ? (size_t)size : 4096, MADV_WIPEONFORK) != 0) {
    munmap(page, size > 0 ? (size_t)size : 4096);
    return;
  }
  stamp_page = (unsigned *)page;
  *stamp_page = 1;
  __atomic_store_n(&process_stamp, (const volatile unsigned *)stamp_page, __ATOMIC_RELEASE);
}

// --- Open log files ---------------------------------------------------------
//
// Each slot names a thread (its mark) and the descriptor + 1 its line has
// open, 0 while it is opening. The line records a descriptor right after the
// open and clears it right after the close, so a slot's descriptor in a
// child is the line's own: no other open could have got that number while
// it was open. (A close and the clearing store are a few instructions apart;
// only a fork that falls between them and another thread's open of the same
// number in that instant could make a child close a descriptor not ours.)
constexpr unsigned kOpenSlots = 64;
struct OpenSlot {
  unsigned long owner;
  int fd_plus_one;
};
static OpenSlot open_slots[kOpenSlots];

OpenLogFile::OpenLogFile() : slot_(-1), forks_seen_(0), unlock_first_(false) {
  ThreadState &self = self_state;
  unsigned long mark = (unsigned long)&self;
  for (unsigned i = 0; i < kOpenSlots; i++) {
    unsigned at = (self.slot_hint + i) % kOpenSlots;
    unsigned long free_slot = 0;
    if (__atomic_compare_exchange_n(&open_slots[at].owner, &free_slot, mark, false,
                                    __ATOMIC_SEQ_CST, __ATOMIC_RELAXED)) {
      self.slot_hint = at;
      slot_ = (int)at;
      return;
    }
  }
}

OpenLogFile::~OpenLogFile() {
  if (slot_ < 0) return;
  __atomic_store_n(&open_slots[slot_].fd_plus_one, 0, __ATOMIC_SEQ_CST);
  __atomic_store_n(&open_slots[slot_].owner, 0ul, __ATOMIC_RELEASE);
}

// Whether a fork of another thread is under way. The kernel copies a
// child's descriptors before its memory, and the copy of the memory takes a
// while in a large process: a descriptor opened or closed in between is in
// the child's table, while the child's copy of the record says otherwise.
static bool fork_elsewhere(unsigned begun) {
  unsigned ended = __atomic_load_n(&forks_ended, __ATOMIC_SEQ_CST);
  return begun - ended > self_state.forks_pending;
}

void OpenLogFile::opening() {
  // A fork that began before this point may copy the descriptor at any
  // moment until it ends; so may one that begins later, until the record is
  // in place.
  forks_seen_ = __atomic_load_n(&forks_begun, __ATOMIC_SEQ_CST);
  unlock_first_ = slot_ < 0 || fork_elsewhere(forks_seen_);
}

int OpenLogFile::opened(int fd) {
  if (fd < 0 || slot_ < 0) return fd;
  __atomic_store_n(&open_slots[slot_].fd_plus_one, fd + 1, __ATOMIC_SEQ_CST);
  if (__atomic_load_n(&forks_begun, __ATOMIC_SEQ_CST) != forks_seen_) unlock_first_ = true;
  return fd;
}

void OpenLogFile::close(int fd) {
  // The lock belongs to the open file description, which an unrecorded copy
  // in a child shares: releasing it here leaves that copy none. A fork under
  // way now may have copied the descriptor, and then its child's copy of the
  // record may come after the close below.
  if (unlock_first_ || fork_elsewhere(__atomic_load_n(&forks_begun, __ATOMIC_SEQ_CST)))
    flock(fd, LOCK_UN);
  ::close(fd);
  if (slot_ >= 0) __atomic_store_n(&open_slots[slot_].fd_plus_one, 0, __ATOMIC_SEQ_CST);
}

// --- Lines held for the line a handler interrupted ---------------------------

constexpr unsigned kHeldLines = 16;
struct HeldLine {
  unsigned long owner; // thread mark, 0 when free
  unsigned rows;       // rows still to write it to; set once the text is in
  unsigned order, serial;
  char text[kLineMax + 1];
};
static HeldLine held_lines[kHeldLines];

EFI_STATUS hold_for_interrupted_line(const TargetPlugin &row, const char *line) {
  unsigned bit = 1u << (unsigned)(&row - plugins);
  ThreadState &self = self_state;
  unsigned long mark = (unsigned long)&self;
  // The same line held for another row already.
  for (HeldLine &held : held_lines)
    if (__atomic_load_n(&held.owner, __ATOMIC_RELAXED) == mark && held.rows &&
        held.serial == self.line_serial) {
      held.rows |= bit;
      return EFI_SUCCESS;
    }
  for (HeldLine &held : held_lines) {
    unsigned long free_slot = 0;
    if (!__atomic_compare_exchange_n(&held.owner, &free_slot, mark, false, __ATOMIC_ACQUIRE,
                                     __ATOMIC_RELAXED))
      continue;
    size_t len = strnlen(line, kLineMax);
    memcpy(held.text, line, len);
    held.text[len] = 0;
    held.serial = self.line_serial;
    held.order = ++self.held_order;
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    held.rows = bit;
    lines_held++;
    return EFI_SUCCESS;
  }
  errno = EAGAIN;
  return EFI_DEVICE_ERROR;
}

bool held_for_row(unsigned bit) {
  ThreadState &self = self_state;
  unsigned long mark = (unsigned long)&self;
  for (HeldLine &held : held_lines)
    if (__atomic_load_n(&held.owner, __ATOMIC_RELAXED) == mark && (held.rows & bit) &&
        (int)(held.serial - self.line_serial) < 0)
      return true;
  return false;
}

// The thread's held line that came first, or null.
static HeldLine *first_held(unsigned long mark) {
  HeldLine *first = nullptr;
  for (HeldLine &held : held_lines)
    if (__atomic_load_n(&held.owner, __ATOMIC_RELAXED) == mark && held.rows &&
        (!first || (int)(held.order - first->order) < 0))
      first = &held;
  return first;
}

void write_held_lines() {
  unsigned long mark = thread_mark();
  while (HeldLine *held = first_held(mark)) {
    unsigned rows = held->rows, bit = 1;
    for (const TargetPlugin *row = plugins; row->Log; row++, bit <<= 1) {
      if (!(rows & bit) || !__atomic_load_n(&row->Target.Enabled, __ATOMIC_ACQUIRE)) continue;
      busy_rows |= bit;
      __atomic_signal_fence(__ATOMIC_SEQ_CST);
      row->Log(held->text);
      __atomic_signal_fence(__ATOMIC_SEQ_CST);
      busy_rows &= ~bit;
    }
    held->rows = 0;
    lines_held--;
    __atomic_store_n(&held->owner, 0ul, __ATOMIC_RELEASE);
  }
}

unsigned line_begins() {
  lines_inside++;
  unsigned outer = self_state.line_serial;
  self_state.line_serial = ++self_state.lines_begun;
  __atomic_signal_fence(__ATOMIC_SEQ_CST);
  return outer;
}

void line_ends(unsigned outer) {
  __atomic_signal_fence(__ATOMIC_SEQ_CST);
  self_state.line_serial = outer;
  lines_inside--;
  __atomic_signal_fence(__ATOMIC_SEQ_CST);
  // The outermost line writes what handlers held for it, counted as a line
  // still, so that a handler's line meanwhile is held again; and looks once
  // more after the count went down, for a handler that came just before.
  while (__builtin_expect(lines_inside == 0 && lines_held, 0)) {
    lines_inside++;
    write_held_lines();
    lines_inside--;
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
  }
}

// --- The child ---------------------------------------------------------------

// Only the thread that forked lives on in a child. What the other threads
// were in the middle of is void there: their open log files are closed (so
// that no lock of theirs lives on in the child), their held lines dropped,
// and every module-owned flag and cache reset. What the forking thread was
// in the middle of (a signal handler forked inside its line) stays, for that
// line to finish when the handler returns.
//
// A child made without the module's fork handlers (_Fork, clone) may also
// hold copies its parent's lines could not know of: one the kernel copied
// between another thread's open and its record, or after the record was
// cleared but before the close (it copies the descriptors before the
// memory). With no prepare handler run, no line released its lock for it.
// Such a child looks through its descriptors for log files opened the way
// lines open them and closes them, unless its own thread is between an open
// and its record (a handler that made the child interrupted it there).

static bool same_file(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

static bool opened_by_a_line(int fd, const struct stat *files, int count) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 ||
      (flags & (O_ACCMODE | O_APPEND | O_NONBLOCK)) != (O_WRONLY | O_APPEND | O_NONBLOCK))
    return false;
  int fd_flags = fcntl(fd, F_GETFD);
  struct stat st;
  if (fd_flags < 0 || !(fd_flags & FD_CLOEXEC) || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    return false;
  for (int i = 0; i < count; i++)
    if (same_file(st, files[i])) return true;
  return false;
}

static void close_unrecorded_log_files(unsigned long mark) {
  int keep[kOpenSlots], kept = 0;
  for (OpenSlot &slot : open_slots) {
    if (__atomic_load_n(&slot.owner, __ATOMIC_RELAXED) != mark) continue;
    int fd = __atomic_load_n(&slot.fd_plus_one, __ATOMIC_RELAXED) - 1;
    if (fd < 0) return; // between an open and its record
    keep[kept++] = fd;
  }
  char path[sizeof(DebugTarget::Setting) + 2];
  setting_read(plugins[1], path);
  struct stat files[2];
  int count = 0;
  if (stat(path, &files[count]) == 0) count++;
  size_t len = strlen(path);
  memcpy(path + len, ".1", 3);
  if (stat(path, &files[count]) == 0) count++;
  int dir = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (count == 0 || dir < 0) {
    if (dir >= 0) ::close(dir);
    return;
  }
  alignas(8) char entries[2048];
  for (long got; (got = syscall(SYS_getdents64, dir, entries, sizeof entries)) > 0;) {
    for (long at = 0; at < got;) {
      struct dirent64 *entry = (struct dirent64 *)(entries + at);
      at += entry->d_reclen;
      int fd = 0;
      const char *digit = entry->d_name;
      if (*digit < '0' || *digit > '9') continue;
      for (; *digit >= '0' && *digit <= '9'; digit++) fd = fd * 10 + (*digit - '0');
      bool own = fd == dir;
      for (int i = 0; i < kept; i++) own |= keep[i] == fd;
      if (!own && opened_by_a_line(fd, files, count)) ::close(fd);
    }
  }
  ::close(dir);
}

// Whether the number fd names in the parent's table the same open file
// that it names here: read through /proc, where kcmp is missing (a kernel
// built without it, or a sandbox that forbids it). -1 when neither tells.
static int parent_has_same(int fd) {
  char path[40] = "/proc/";
  char digits[12];
  unsigned len = 6, count = 0;
  for (unsigned pid = (unsigned)getppid(); count == 0 || pid; pid /= 10)
    digits[count++] = (char)('0' + pid % 10);
  while (count) path[len++] = digits[--count];
  memcpy(path + len, "/fd/", 4);
  len += 4;
  for (unsigned n = (unsigned)fd; count == 0 || n; n /= 10) digits[count++] = (char)('0' + n % 10);
  while (count) path[len++] = digits[--count];
  path[len] = 0;
  struct stat here, there;
  if (fstat(fd, &here) != 0) return -1;
  if (stat(path, &there) == 0) return same_file(here, there);
  return errno == ENOENT ? 0 : -1;
}

// Whether this child shares its parent's descriptor table (clone() with
// CLONE_FILES): the descriptors it would close are then the parent's own,
// live ones. When nothing tells, it is taken as shared, so that a child never
// closes what may be its parent's.
static bool shares_parent_files() {
  long same = syscall(SYS_kcmp, getpid(), getppid(), KCMP_FILES, 0, 0);
  if (same >= 0) return same == 0;
  int probe[2];
  if (pipe2(probe, O_CLOEXEC) != 0) return true;
  int shared = parent_has_same(probe[0]);
  ::close(probe[0]);
  ::close(probe[1]);
  return shared != 0;
}

static void repair() {
  unsigned long mark = thread_mark();
  // Whether this child was made by fork(): its thread's prepare handler ran.
  // fork() always gives the child a table of its own.
  bool forked = self_state.forks_pending != 0;
  bool own_files = forked || !shares_parent_files();
  for (OpenSlot &slot : open_slots) {
    unsigned long owner = __atomic_load_n(&slot.owner, __ATOMIC_RELAXED);
    if (owner == 0 || owner == mark) continue;
    int fd = __atomic_load_n(&slot.fd_plus_one, __ATOMIC_RELAXED) - 1;
    if (fd >= 0 && own_files) ::close(fd);
    __atomic_store_n(&slot.fd_plus_one, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&slot.owner, 0ul, __ATOMIC_RELAXED);
  }
  for (HeldLine &held : held_lines)
    if (__atomic_load_n(&held.owner, __ATOMIC_RELAXED) != mark) {
      held.rows = 0;
      __atomic_store_n(&held.owner, 0ul, __ATOMIC_RELAXED);
    }
  __atomic_store_n(&forks_begun, 0u, __ATOMIC_SEQ_CST);
  __atomic_store_n(&forks_ended, 0u, __ATOMIC_SEQ_CST);
  self_state.forks_pending = 0;
  pthread_setspecific(fork_key, nullptr);
  tid_after_fork();
  time_after_fork();
  setting_after_fork();
  if (!forked && own_files) close_unrecorded_log_files(mark);
  recorder_after_fork();
}

// The process whose module state this is: set at the first call and by
// each child's repair.
static pid_t state_pid;

static bool stamp_wiped() {
  return stamp_page && __atomic_load_n(stamp_page, __ATOMIC_SEQ_CST) == 0;
}

void repair_forked_child() {
  if (!child_not_repaired()) return;
  // Only the counts apart: this may be the parent while another thread
  // forks, which the process id tells (one system call, in that window only).
  if (!stamp_wiped() && getpid() == state_pid) return;
  // A handler that interrupts the repairs would see them half done.
  SignalBlock quiet;
  if (!child_not_repaired()) return;
  repair();
  state_pid = getpid();
  if (stamp_page) __atomic_store_n(stamp_page, 1u, __ATOMIC_SEQ_CST);
}

// Child handlers run in the order they were registered, so a host's handler
// registered before the module's may already have written lines, and the
// child repaired itself at the first of them: then this finds nothing to do.
static void fork_child() { repair_forked_child(); }

void install_fork_handlers() {
  static pthread_once_t once = PTHREAD_ONCE_INIT;
  pthread_once(&once, [] {
    state_pid = getpid();
    make_stamp_page();
    pthread_key_create(&fork_key, thread_ended_in_fork);
    pthread_atfork(fork_prepare, fork_parent, fork_child);
  });
}
