// The recorder's ring: created at initialisation, written by lines below
// the threshold, flushed by a trigger line, replaced in a forked child and
// removed at a clean exit.
//
// The ring is a shared mapping of a file of the process's own: what a line
// stores there is in the file at once, so it stays readable when the
// process dies by any signal, SIGKILL included, and no handler is needed.
#include "recorder.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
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
#pragma GCC diagnostic pop

UINT32 gRecordFrom = 0xFFFFFFFFu;
UINT32 gDropBelow = 0xFFFFFFFFu;
UINT32 gTriggerFrom = 0xFFFFFFFFu;
bool gRecording;

// The mapping stays for the life of the process once made: a line of
// another thread may still be writing into it when the recorder stops.
static ring_header *ring;
static uint32_t ring_slots;
static char ring_dir[RING_PATH_MAX];
static char ring_file[RING_PATH_MAX];
// The pid whose ring file this process must remove at exit; 0: none.
static pid_t ring_owner;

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

// Creates and maps a fresh ring for this process at want (MAP_FIXED there
// when not null). Returns the mapping, or null.
static ring_header *map_ring(void *want) {
  pid_t pid = getpid();
  if (!ring_path(ring_file, ring_dir, geteuid(), pid)) return nullptr;
  int fd = create_private_file(ring_file);
  if (fd < 0) return nullptr;
  size_t bytes = ring_bytes(ring_slots);
  // Every page is given its storage now: a store into a page that a full
  // file system could not provide would raise SIGBUS inside a line.
  void *map = MAP_FAILED;
  if (posix_fallocate(fd, 0, (off_t)bytes) == 0)
    map = mmap(want, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | (want ? MAP_FIXED : 0), fd, 0);
  close(fd);
  if (map == MAP_FAILED) {
    unlink(ring_file);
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
  return r;
}

void recorder_start() {
  recorder_config config;
  parse_recorder(getenv("vornDebugRecorder"), getenv("vornDebugRecorderTrigger"), &config, nullptr,
                 nullptr);
  recorder_stop();
  if (!config.slots || !ring_directory(ring_dir)) return;
  // A ring of another size cannot take the place of the old mapping, which
  // stays; initialising again is rare.
  ring_slots = config.slots;
  ring_header *r = map_ring(nullptr);
  if (!r) return;
  int dir = open(ring_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ring_remove_stale(dir, geteuid(), RING_STALE_KEPT);
    close(dir);
  }
  __atomic_store_n(&ring, r, __ATOMIC_RELEASE);
  store_relaxed(gRecordFrom, config.from);
  store_relaxed(gTriggerFrom, config.trigger);
  store_relaxed(gRecording, true);
}

void recorder_stop() {
  store_relaxed(gRecording, false);
  store_relaxed(gRecordFrom, 0xFFFFFFFFu);
  store_relaxed(gTriggerFrom, 0xFFFFFFFFu);
  __atomic_store_n(&gDropTable, __atomic_load_n(&gTagTable, __ATOMIC_ACQUIRE), __ATOMIC_RELEASE);
  threshold_store(load_relaxed(gLevel));
  __atomic_store_n(&ring, (ring_header *)nullptr, __ATOMIC_RELEASE);
  // A forked child must not remove its parent's file.
  if (ring_owner && ring_owner == getpid()) unlink(ring_file);
  ring_owner = 0;
}

// A clean exit removes the file; after a crash it stays for vornlog.
[[gnu::destructor]] static void recorder_at_exit() {
  if (ring_owner) recorder_stop();
}

void recorder_store(const char *line, unsigned length) {
  ring_header *r = __atomic_load_n(&ring, __ATOMIC_ACQUIRE);
  if (!r) return;
  uint32_t seq = __atomic_fetch_add(&r->next, 1u, __ATOMIC_RELAXED);
  if (seq == 0 || seq == RING_BUSY) return; // after 2^32 lines: numbers with a meaning
  ring_slot *slot = ring_slot_at(r, ring_slots, seq);
  // A writer still inside the slot (a line as many lines ago, that slow)
  // keeps it; this line is not kept.
  uint32_t old = __atomic_load_n(&slot->stamp, __ATOMIC_RELAXED);
  if (old == RING_BUSY || !__atomic_compare_exchange_n(&slot->stamp, &old, RING_BUSY, false,
                                                       __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
    return;
  if (length > RING_TEXT_MAX - 1) length = RING_TEXT_MAX - 1;
  memcpy(slot->text, line, length);
  slot->text[length] = 0;
  slot->length = (uint16_t)length;
  __atomic_store_n(&slot->stamp, seq, __ATOMIC_RELEASE);
}

static void marker(const wchar_t *format, ...) {
  va_list args;
  va_start(args, format);
  char line[kLineMax + 1];
  compose_line(line, "recorder", format, args);
  va_end(args);
  dispatch(line);
}

void recorder_flush() {
  ring_header *r = __atomic_load_n(&ring, __ATOMIC_ACQUIRE);
  if (!r) return;
  // The lines up to now are this flush's alone: a concurrent one, or one in
  // a signal handler, takes only what came after.
  uint32_t end = __atomic_load_n(&r->next, __ATOMIC_ACQUIRE);
  uint32_t start = __atomic_load_n(&r->start, __ATOMIC_RELAXED);
  do {
    if (start == end) return;
  } while (!__atomic_compare_exchange_n(&r->start, &start, end, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_RELAXED));
  uint32_t first = ring_first(end, start, ring_slots);
  unsigned whole = 0;
  char line[RING_TEXT_MAX];
  for (uint32_t seq = first; seq != end; seq++) whole += ring_copy_line(r, ring_slots, seq, line);
  if (!whole) return;
  marker(L"%u earlier lines below the threshold", whole);
  for (uint32_t seq = first; seq != end; seq++)
    if (ring_copy_line(r, ring_slots, seq, line)) dispatch(line);
  marker(L"end");
}

void recorder_after_fork() {
  ring_header *parent = ring;
  if (!parent) return;
  ring_owner = 0;
  // The new file is mapped over the parent's mapping, at the same address:
  // a line the fork interrupted in this thread (fork called from a signal
  // handler) finishes in the child's own ring, never in the parent's.
  ring_header *own = map_ring(parent);
  if (!own) {
    mmap(parent, ring_bytes(ring_slots), PROT_READ | PROT_WRITE,
         MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    ring = nullptr;
    store_relaxed(gRecording, false);
    store_relaxed(gRecordFrom, 0xFFFFFFFFu);
    threshold_store(load_relaxed(gLevel));
    return;
  }
  int dir = open(ring_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ring_remove_stale(dir, geteuid(), RING_STALE_KEPT);
    close(dir);
  }
}
