/* The recorder's ring file: its layout, its place and name, and the
 * vornDebugRecorder and vornDebugRecorderTrigger variables.
 *
 * The module writes the ring and vornlog --recorder reads it, also after the
 * process has died, so the layout is fixed here and this file's code is
 * compiled into both. It is C-callable and uses nothing of the C++ runtime
 * and no heap. */
#ifndef VORN_RECORDER_RING_H
#define VORN_RECORDER_RING_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/types.h>

#include "env_config.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Most lines a ring keeps, and the number documented as a good choice. */
#define RING_SLOTS_MAX 4096
#define RING_SLOTS_SUGGESTED 256
/* Rings of processes that no longer run that a new ring leaves in its
 * directory; older ones are removed. */
#define RING_STALE_KEPT 8
/* Longest directory and file name of a ring. */
#define RING_PATH_MAX 256

#define RING_MAGIC "VornRing"

/* The file: a header, then slots lines, then a trailer. Every field is in
 * the byte order of the machine that wrote it; a ring is read on that
 * machine. */
typedef struct {
  char magic[8]; /* RING_MAGIC, written last */
  uint32_t slots;
  uint32_t slot_size; /* sizeof(ring_slot) */
  uint32_t pid;
  uint32_t next;  /* sequence number of the next line; the first is 1 */
  uint32_t start; /* lines before this one were flushed or are not shown */
  uint32_t reserved;
} ring_header;

/* After the slots, so that the header and the slots stay where readers of
 * the first layout look: the lines [held_from, held_to) of a trigger's flush
 * under way, those of them whose slot is RING_HELD not written yet, and
 * shown. */
typedef struct {
  uint32_t held_from;
  uint32_t held_to;
} ring_trailer;

/* stamp is the line's sequence number once the line is whole, RING_BUSY
 * while a writer is inside, RING_HELD while a trigger's flush has taken the
 * line but not written it yet, RING_TAKEN once the flush wrote it, 0 before
 * the first line. No line gets any of these numbers. */
#define RING_BUSY 0xFFFFFFFFu
#define RING_TAKEN 0xFFFFFFFEu
#define RING_HELD 0xFFFFFFFDu
#define RING_TEXT_MAX 600
typedef struct {
  uint32_t stamp;
  uint16_t length;
  uint16_t unused;
  char text[RING_TEXT_MAX];
} ring_slot;

static inline size_t ring_bytes(uint32_t slots) {
  return sizeof(ring_header) + (size_t)slots * sizeof(ring_slot) + sizeof(ring_trailer);
}
static inline ring_slot *ring_slot_at(ring_header *ring, uint32_t slots, uint32_t seq) {
  return (ring_slot *)(ring + 1) + seq % slots;
}
static inline ring_trailer *ring_trailer_of(ring_header *ring, uint32_t slots) {
  return (ring_trailer *)((ring_slot *)(ring + 1) + slots);
}

/* Copies line seq into out (RING_TEXT_MAX bytes) when its slot holds it
 * whole, read as a seqlock: the stamp before and after the copy. The module
 * (for a flush) and vornlog (also while the process runs) read this way.
 * ThreadSanitizer models no fence and warns about it; no recorder test runs
 * under it. */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpragmas"
#pragma GCC diagnostic ignored "-Wunknown-warning-option"
#pragma GCC diagnostic ignored "-Wtsan"
static inline int ring_copy_stamped(ring_header *ring, uint32_t slots, uint32_t seq, uint32_t stamp,
                                    char out[RING_TEXT_MAX]) {
  ring_slot *slot = ring_slot_at(ring, slots, seq);
  if (__atomic_load_n(&slot->stamp, __ATOMIC_ACQUIRE) != stamp) return 0;
  unsigned length = slot->length < RING_TEXT_MAX ? slot->length : RING_TEXT_MAX - 1;
  memcpy(out, slot->text, length);
  out[length] = 0;
  __atomic_thread_fence(__ATOMIC_ACQUIRE);
  return __atomic_load_n(&slot->stamp, __ATOMIC_RELAXED) == stamp;
}
#pragma GCC diagnostic pop
static inline int ring_copy_line(ring_header *ring, uint32_t slots, uint32_t seq,
                                 char out[RING_TEXT_MAX]) {
  return ring_copy_stamped(ring, slots, seq, seq, out);
}

/* Copies line seq, taken by a flush under way but not written yet, into
 * out; 0 when it is not such a line. */
static inline int ring_copy_held(ring_header *ring, uint32_t slots, uint32_t seq,
                                 char out[RING_TEXT_MAX]) {
  ring_trailer *held = ring_trailer_of(ring, slots);
  uint32_t from = __atomic_load_n(&held->held_from, __ATOMIC_ACQUIRE);
  uint32_t to = __atomic_load_n(&held->held_to, __ATOMIC_ACQUIRE);
  if (seq - from >= to - from || to - from > slots) return 0;
  return ring_copy_stamped(ring, slots, seq, RING_HELD, out);
}

/* The lines a reader shows: [*first, next), at most slots of them. */
static inline uint32_t ring_first(uint32_t next, uint32_t start, uint32_t slots) {
  return next - start > slots ? next - slots : start;
}

/* What the two variables ask for. slots is 0 when the recorder is off. */
typedef struct {
  unsigned slots;
  UINT32 from;    /* lowest level kept: LEVEL, or 0 */
  UINT32 trigger; /* RING_NO_TRIGGER when unset */
} recorder_config;
#define RING_NO_TRIGGER 0xFFFFFFFFu

/* vornDebugRecorder ("N" or "N,LEVEL", N from 1 to RING_SLOTS_MAX) and
 * vornDebugRecorderTrigger ("LEVEL"); either may be NULL. A value that cannot
 * be used is ignored whole, with a complaint. */
void parse_recorder(const char *ring, const char *trigger, recorder_config *config,
                    env_complaint complain, void *context);

/* The directory of rings: $XDG_RUNTIME_DIR when set to an absolute path,
 * else /dev/shm when it is a directory, else /tmp. Returns 0 when the
 * name does not fit. */
int ring_directory(char out[RING_PATH_MAX]);

/* Whether a file of bytes would pass the file-size limit (RLIMIT_FSIZE):
 * storage past it raises SIGXFSZ, which kills the host. */
int ring_fsize_refused(size_t bytes);

/* Why no ring of bytes can be made in dir (from ring_directory), or NULL
 * when one can: the file-size limit, then the rules of a private path (every
 * directory of the user or root, and writable by no one else unless sticky)
 * and the directory's write permission. */
const char *ring_place_refused(const char *dir, size_t bytes);

/* Who a ring belongs to, as its file name says:
 * vorndebug-UID-PID[-NS][+COPY].ring. NS is the inode number of the
 * process's PID namespace, left out in the initial one (0 here), so that
 * processes of two namespaces with the same pid number never share a name;
 * it is 1 (RING_NS_UNKNOWN) when the process could not learn its namespace,
 * and such a ring is judged gone from no namespace;
 * COPY (2 to RING_COPIES_MAX) tells apart the rings of two copies of the
 * module in one process. */
typedef struct {
  pid_t pid;
  unsigned long ns;
  unsigned copy; /* 1 for a name without +COPY */
} ring_id;
#define RING_COPIES_MAX 9

/* The PID namespace of the calling process as ring names give it: 0 in the
 * initial one, RING_NS_UNKNOWN when neither /proc nor a pidfd can tell. */
#define RING_NS_UNKNOWN 1ul
unsigned long ring_pid_ns(void);

/* dir/ and the name of id's ring of user uid; 0 when it does not fit. */
int ring_path(char out[RING_PATH_MAX], const char *dir, uid_t uid, const ring_id *id);

/* Parses a ring's file name of user uid; 0 for any other name. */
int ring_name_parse(const char *name, uid_t uid, ring_id *id);

/* Whether the process of a ring is known to be gone, judged from the PID
 * namespace ns (ring_pid_ns()): a ring of another namespace, whose pid
 * numbers mean nothing here, is never judged gone. */
int ring_process_gone(const ring_id *id, unsigned long ns);

/* Most directory entries one scan of a sweep reads, dead rings of this
 * user it looks at, and names like them of files that are not (planted by
 * another user) it looks at: the work a new ring does stays bounded whatever
 * other users plant. */
#define RING_SCAN_ENTRIES 8192
#define RING_SCAN_RINGS 1024
#define RING_SCAN_FOREIGN 4096

/* Calls found for each ring of user uid in dir (an open directory) with its
 * file name and id, through the kernel's directory reading: no heap. Stops
 * when found returns nonzero, or after limit entries (0: no limit). Returns
 * -1 when dir cannot be read. */
int ring_scan(int dir, uid_t uid, unsigned limit,
              int (*found)(void *context, const char *name, const ring_id *id), void *context);

/* Removes the rings of user uid in dir whose process is gone (judged from
 * namespace ns), all of them when keep is 0, else all but the keep newest
 * (keep at most RING_STALE_KEPT), in one bounded scan. Only regular files
 * of uid with one name are removed. Returns how many were. */
unsigned ring_remove_stale(int dir, uid_t uid, unsigned long ns, unsigned keep);

#ifdef __cplusplus
}
#endif

#endif
