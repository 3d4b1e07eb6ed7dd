// The recorder's ring: created at initialisation, written by lines below
// the threshold, flushed by a trigger line, made anew by a forked child at
// its first kept line and removed at a clean exit.
//
// The ring is a shared mapping of a file of the process's own: what a line
// stores there is in the file at once, so it stays readable when the
// process dies by any signal, SIGKILL included, and no handler is needed.
#include "recorder.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "level_filter.h"
#include "recorder_ring.h"
#include "shared_dir.h"

// A ring's header is published by its magic, written last: a reader that
// sees it sees the rest. ThreadSanitizer models no fence and warns about it;
// no recorder test runs under it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpragmas"
#pragma GCC diagnostic ignored "-Wunknown-warning-option"
#pragma GCC diagnostic ignored "-Wtsan"
static inline void release_fence() { __atomic_thread_fence(__ATOMIC_RELEASE); }
static inline void full_fence() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
#pragma GCC diagnostic pop

UINT32 gRecordFrom = 0xFFFFFFFFu;
UINT32 gDropBelow = 0xFFFFFFFFu;
UINT32 gTriggerFrom = 0xFFFFFFFFu;
bool gRecording;

// Address space for the largest ring, reserved once for the life of the
// process: every ring is mapped there, and when the recorder stops, or in a
// forked child, the file's mapping is replaced by anonymous memory. A line
// that another thread is still storing then lands harmlessly, and the
// file's storage goes with its name.
static char *ring_area;
static ring_header *ring;
static uint32_t ring_slots;
static char ring_dir[RING_PATH_MAX];
static char ring_file[RING_PATH_MAX];
// The pid whose ring file this process must remove at exit (0: none), and
// the effective uid that made it.
static pid_t ring_owner;
static uid_t ring_creator;
// The ring file, open for its lock while the ring is in use; -1: none.
static int ring_lock = -1;
// A forked child makes its ring at its first kept line, so that a child
// that execs or exits without keeping one leaves no file.
enum RingState { kNoRing, kChildPending, kMaking, kReady };
static int ring_state = kNoRing;
// The flush copies the lines it takes here before it announces them, so
// that it writes exactly what it announced; one flush at a time.
static char *flush_area;
static uint32_t *flush_seq; // the sequence number of each line in flush_area
static int flush_busy;

void threshold_store(UINT32 level) {
  store_relaxed(gLevel, level);
  // Concurrent calls may interleave their two stores; each checks that the
  // threshold it derived gDropBelow from is still in force, so the last one
  // to store leaves the two consistent.
  for (;;) {
    UINT32 now = __atomic_load_n(&gLevel, __ATOMIC_SEQ_CST);
    UINT32 from = __atomic_load_n(&gRecordFrom, __ATOMIC_SEQ_CST);
    __atomic_store_n(&gDropBelow, now < from ? now : from, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(&gLevel, __ATOMIC_SEQ_CST) == now) return;
  }
}

// Two, so that a new table is built while lines may still read the old.
static tag_table lowered[2];
static unsigned lowered_next;

const tag_table *recorder_drop_table(const tag_table *real) {
  UINT32 from = load_relaxed(gRecordFrom);
  if (!load_relaxed(gRecording) || real->count + real->has_any == 0) return real;
  tag_table *t = &lowered[lowered_next];
  lowered_next ^= 1;
  *t = *real;
  for (unsigned i = 0; i < t->count; i++)
    if (t->entries[i].level > from) t->entries[i].level = from;
  if (t->any_level > from) t->any_level = from;
  if (t->low > from) t->low = from;
  if (t->high > from) t->high = from;
  return t;
}

static size_t area_bytes() { return ring_bytes(RING_SLOTS_MAX); }

static char *reserve(size_t bytes) {
  void *m = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return m == MAP_FAILED ? nullptr : (char *)m;
}

static void release_area() {
  mmap(ring_area, area_bytes(), PROT_READ | PROT_WRITE,
       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1, 0);
}

// Set when the name of the ring to be made holds a ring in use: a name with
// the next copy number is tried.
static bool name_held;

// A ring's maker holds an exclusive lock on it while the ring is in use (the
// lock goes with the process, however it ends), and makes it from an empty
// file that it has locked first. A file at the ring's name whose lock is
// free and that has content was left by a process that is gone, if of the
// same pid, and is replaced. One that is locked belongs to another copy of
// the module in this process (or to a live process of another namespace
// that could not tell its own); an empty one may be a ring being made this
// moment: both keep their name.
static bool replaceable(int fd) {
  struct stat st;
  if (flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &st) == 0 && st.st_size > 0) return true;
  name_held = true;
  return false;
}

// Creates and maps a fresh ring for this process into ring_area. Returns
// the mapping, or null.
static ring_header *make_ring() {
  size_t bytes = ring_bytes(ring_slots);
  // Storage past the file-size limit would raise SIGXFSZ and kill the host:
  // a ring that does not fit under it is refused.
  if (ring_fsize_refused(bytes)) return nullptr;
  pid_t pid = getpid();
  uid_t euid = geteuid();
  ring_id id = {pid, ring_pid_ns(), 1};
  int fd = -1;
  for (; id.copy <= RING_COPIES_MAX; id.copy++) {
    if (!ring_path(ring_file, ring_dir, euid, &id)) return nullptr;
    name_held = false;
    fd = create_private_file(ring_file, replaceable);
    if (fd >= 0 || !name_held) break;
  }
  // Kept open for the lock: never on standard input, output or error.
  if (fd >= 0 && (fd = above_stdio(fd)) < 0) unlink(ring_file);
  if (fd < 0) return nullptr;
  // Only a judge that found the file empty can hold the lock now, for a
  // moment.
  if (flock(fd, LOCK_EX) != 0) {
    close(fd);
    unlink(ring_file);
    return nullptr;
  }
  // Every page is given its storage now: a store into a page that a full
  // file system could not provide would raise SIGBUS inside a line.
  void *map = MAP_FAILED;
  if (posix_fallocate(fd, 0, (off_t)bytes) == 0)
    map = mmap(ring_area, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0);
  if (map == MAP_FAILED) {
    close(fd);
    unlink(ring_file);
    release_area();
    return nullptr;
  }
  ring_header *r = (ring_header *)map;
  r->slots = ring_slots;
  r->slot_size = sizeof(ring_slot);
  r->pid = (uint32_t)pid;
  r->next = 1;
  r->start = 1;
  release_fence();
  memcpy(r->magic, RING_MAGIC, sizeof r->magic);
  ring_owner = pid;
  ring_creator = euid;
  ring_lock = fd;
  return r;
}

// Removes the rings of this user's processes that are gone, but the newest.
static void sweep_stale() {
  int dir = open(ring_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  ring_remove_stale(dir, geteuid(), ring_pid_ns(), RING_STALE_KEPT);
  close(dir);
}

static void publish(ring_header *r) {
  __atomic_store_n(&ring, r, __ATOMIC_RELEASE);
  __atomic_store_n(&ring_state, (int)kReady, __ATOMIC_RELEASE);
}

static void recording_off() {
  store_relaxed(gRecording, false);
  store_relaxed(gRecordFrom, 0xFFFFFFFFu);
  store_relaxed(gTriggerFrom, 0xFFFFFFFFu);
  threshold_store(load_relaxed(gLevel));
}

void recorder_start() {
  recorder_config config;
  parse_recorder(getenv("vornDebugRecorder"), getenv("vornDebugRecorderTrigger"), &config, nullptr,
                 nullptr);
  recorder_stop();
  if (!config.slots || !ring_directory(ring_dir)) return;
  if (!ring_area && !(ring_area = reserve(area_bytes()))) return;
  constexpr size_t kFlushText = (size_t)RING_SLOTS_MAX * RING_TEXT_MAX;
  if (config.trigger != RING_NO_TRIGGER && !flush_area) {
    if (!(flush_area = reserve(kFlushText + RING_SLOTS_MAX * sizeof(uint32_t)))) return;
    flush_seq = (uint32_t *)(flush_area + kFlushText);
  }
  ring_slots = config.slots;
  ring_header *r = make_ring();
  if (!r) return;
  sweep_stale();
  publish(r);
  store_relaxed(gRecordFrom, config.from);
  store_relaxed(gTriggerFrom, config.trigger);
  store_relaxed(gRecording, true);
}

// This thread alone takes the effective uid back for the call (the raw
// system call, unlike seteuid(), changes no other thread).
static long thread_seteuid(uid_t uid) {
#ifdef SYS_setresuid32
  return syscall(SYS_setresuid32, -1, uid, -1);
#else
  return syscall(SYS_setresuid, -1, uid, -1);
#endif
}

// A host that made its ring as root and then gave up that effective uid
// (seteuid) may not remove a root-owned name from a sticky directory any
// more; while it can still return to that uid, it does so for the unlink.
static void remove_ring_file() {
  if (unlink(ring_file) == 0 || (errno != EPERM && errno != EACCES)) return;
  uid_t real, effective, saved;
  if (getresuid(&real, &effective, &saved) != 0 || effective == ring_creator ||
      (real != ring_creator && saved != ring_creator))
    return;
  if (thread_seteuid(ring_creator) != 0) return;
  unlink(ring_file);
  thread_seteuid(effective);
}

static void drop_lock() {
  if (ring_lock >= 0) close(ring_lock);
  ring_lock = -1;
}

void recorder_stop() {
  recording_off();
  __atomic_store_n(&gDropTable, __atomic_load_n(&gTagTable, __ATOMIC_ACQUIRE), __ATOMIC_RELEASE);
  __atomic_store_n(&ring, (ring_header *)nullptr, __ATOMIC_RELEASE);
  __atomic_store_n(&ring_state, (int)kNoRing, __ATOMIC_RELEASE);
  // A forked child must not remove its parent's file.
  if (ring_owner && ring_owner == getpid()) remove_ring_file();
  ring_owner = 0;
  drop_lock();
  if (ring_area) release_area();
}

// A clean exit removes the file; after a crash it stays for vornlog.
[[gnu::destructor]] static void recorder_at_exit() {
  if (ring_owner) recorder_stop();
}

// Set on the thread making a forked child's ring, for the handlers that
// interrupt it. Initial-exec, as a signal handler's line reads it.
static __thread bool making_here [[gnu::tls_model("initial-exec")]];
// How often a line yields the processor while another thread makes the
// child's ring: enough for any ring to be made, bounded for a maker that a
// handler never returned to (its lines are then not kept).
constexpr unsigned kMakingWaitYields = 1u << 16;

// The ring of a forked child, made by its first kept line (of whichever
// thread or handler comes first). A line of another thread meanwhile waits
// for it; a handler's line that interrupted the maker is not kept.
static ring_header *child_ring() {
  for (unsigned waits = 0;;) {
    int state = __atomic_load_n(&ring_state, __ATOMIC_ACQUIRE);
    if (state == kReady) return __atomic_load_n(&ring, __ATOMIC_ACQUIRE);
    if (state == kMaking) {
      if (making_here || ++waits > kMakingWaitYields) return nullptr;
      sched_yield();
      continue;
    }
    if (state != kChildPending) return nullptr;
    if (__atomic_compare_exchange_n(&ring_state, &state, (int)kMaking, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_RELAXED))
      break;
  }
  making_here = true;
  ring_header *r = make_ring();
  if (r) {
    sweep_stale();
    publish(r);
  } else {
    recording_off();
    __atomic_store_n(&ring_state, (int)kNoRing, __ATOMIC_RELEASE);
  }
  making_here = false;
  return r;
}

// Stores one line. Returns false when the line must be stored again, as a
// newer one: its number had a meaning of its own, or a flush claimed the
// lines up to past it while it was being stored and did not take it (it
// would be lost otherwise, behind the ring's start).
static bool store_once(ring_header *r, const char *line, unsigned length) {
  uint32_t seq = __atomic_fetch_add(&r->next, 1u, __ATOMIC_RELAXED);
  if (seq == 0 || seq >= RING_HELD) return false;
  ring_slot *slot = ring_slot_at(r, ring_slots, seq);
  // A writer still inside the slot (a line as many lines ago, that slow)
  // keeps it; this line is not kept.
  uint32_t old = __atomic_load_n(&slot->stamp, __ATOMIC_RELAXED);
  if (old == RING_BUSY || !__atomic_compare_exchange_n(&slot->stamp, &old, RING_BUSY, false,
                                                       __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
    return true;
  if (length > RING_TEXT_MAX - 1) length = RING_TEXT_MAX - 1;
  memcpy(slot->text, line, length);
  slot->text[length] = 0;
  slot->length = (uint16_t)length;
  __atomic_store_n(&slot->stamp, seq, __ATOMIC_SEQ_CST);
  // Ordered with the flush's claim (both sequentially consistent): either
  // the flush sees this line whole, or this sees the flush's new start.
  if ((int32_t)(seq - __atomic_load_n(&r->start, __ATOMIC_SEQ_CST)) >= 0) return true;
  uint32_t whole = seq;
  if (!__atomic_compare_exchange_n(&slot->stamp, &whole, RING_BUSY, false, __ATOMIC_ACQUIRE,
                                   __ATOMIC_RELAXED))
    return true; // the flush took it, or a newer line has the slot
  __atomic_store_n(&slot->stamp, 0u, __ATOMIC_RELEASE);
  return false;
}

void recorder_store(const char *line, unsigned length) {
  ring_header *r = __atomic_load_n(&ring, __ATOMIC_ACQUIRE);
  if (!r && !(r = child_ring())) return;
  for (unsigned tries = 0; tries < 4 && !store_once(r, line, length); tries++) {
  }
}

static void marker(const wchar_t *format, ...) {
  va_list args;
  va_start(args, format);
  char line[kLineMax + 1];
  compose_line(line, "recorder", format, args);
  va_end(args);
  dispatch(line);
}

// Claims the lines kept up to now and copies each whole one into
// flush_area, holding it (RING_HELD) so that it stays in the file, and
// readable after a crash, until it is written; returns how many. A line
// still being stored is left to its writer, which stores it again past the
// new start.
static unsigned take_lines(ring_header *r) {
  uint32_t end = __atomic_load_n(&r->next, __ATOMIC_ACQUIRE);
  uint32_t start = __atomic_load_n(&r->start, __ATOMIC_RELAXED);
  do {
    if (start == end) return 0;
  } while (!__atomic_compare_exchange_n(&r->start, &start, end, false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_RELAXED));
  full_fence();
  uint32_t first = ring_first(end, start, ring_slots);
  // Published before any slot is held, so that a reader finds every held one.
  ring_trailer *held = ring_trailer_of(r, ring_slots);
  __atomic_store_n(&held->held_to, first, __ATOMIC_RELEASE);
  __atomic_store_n(&held->held_from, first, __ATOMIC_RELEASE);
  __atomic_store_n(&held->held_to, end, __ATOMIC_RELEASE);
  unsigned whole = 0;
  for (uint32_t seq = first; seq != end; seq++) {
    char *text = flush_area + (size_t)whole * RING_TEXT_MAX;
    uint32_t expect = seq;
    if (ring_copy_line(r, ring_slots, seq, text) &&
        __atomic_compare_exchange_n(&ring_slot_at(r, ring_slots, seq)->stamp, &expect, RING_HELD,
                                    false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
      flush_seq[whole++] = seq;
  }
  return whole;
}

// Line i of the flush is written: it leaves the ring, unless a newer line
// has its slot already.
static void line_written(ring_header *r, unsigned i) {
  uint32_t held = RING_HELD;
  __atomic_compare_exchange_n(&ring_slot_at(r, ring_slots, flush_seq[i])->stamp, &held, RING_TAKEN,
                              false, __ATOMIC_RELEASE, __ATOMIC_RELAXED);
}

void recorder_flush() {
  ring_header *r = __atomic_load_n(&ring, __ATOMIC_ACQUIRE);
  int idle = 0;
  // One flush at a time: one that finds another running (on another thread,
  // or in the frame its signal handler interrupted) leaves the lines in the
  // ring for the next.
  if (!r || !flush_area ||
      !__atomic_compare_exchange_n(&flush_busy, &idle, 1, false, __ATOMIC_ACQUIRE,
                                   __ATOMIC_RELAXED))
    return;
  unsigned whole = take_lines(r);
  if (whole) {
    marker(L"%u earlier lines below the threshold", whole);
    for (unsigned i = 0; i < whole; i++) {
      dispatch(flush_area + (size_t)i * RING_TEXT_MAX);
      line_written(r, i);
    }
    marker(L"end");
  }
  ring_trailer *held = ring_trailer_of(r, ring_slots);
  __atomic_store_n(&held->held_from, __atomic_load_n(&held->held_to, __ATOMIC_RELAXED),
                   __ATOMIC_RELEASE);
  __atomic_store_n(&flush_busy, 0, __ATOMIC_RELEASE);
}

void recorder_after_fork() {
  if (__atomic_load_n(&ring_state, __ATOMIC_ACQUIRE) == kNoRing) return;
  // The parent's file is the parent's: the child maps it no more, and makes
  // a ring of its own at its first kept line.
  __atomic_store_n(&ring, (ring_header *)nullptr, __ATOMIC_RELEASE);
  ring_owner = 0;
  // The child's descriptor shares the parent's lock; closing it leaves the
  // lock with the parent.
  drop_lock();
  release_area();
  flush_busy = 0;
  __atomic_store_n(&ring_state, (int)kChildPending, __ATOMIC_RELEASE);
}
